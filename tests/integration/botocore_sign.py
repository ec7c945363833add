#!/usr/bin/env python3
"""Signs a table of requests with botocore's own signers, for the signing
cross-check test.

Usage: botocore_sign.py CASES.json
CASES.json holds a list of cases; each has "kind" ("v4", "presign" or "v2"),
"method", "url" (with any query text), "headers", "access_key", "secret_key",
"token" (may be empty) and, by kind, "time" (YYYYMMDDTHHMMSSZ), "region",
"service", "body", "params", "expires", "date", "auth_path".
Writes one JSON list to stdout: per case {"authorization": ...} for "v4" and
"v2", {"url": ...} for "presign". Exits 3 when botocore is not installed.
"""
import datetime
import json
import sys

try:
    import botocore.auth
    from botocore.awsrequest import AWSRequest
    from botocore.credentials import Credentials
except ImportError as exc:  # the test skips on this
    sys.stderr.write("botocore is not installed: %s\n" % exc)
    sys.exit(3)


class PinnedTime:
    """Makes botocore's signers see a fixed time."""

    def __init__(self, stamp):
        self.when = datetime.datetime.strptime(stamp, "%Y%m%dT%H%M%SZ")

    def __enter__(self):
        self.saved = botocore.auth.get_current_datetime
        botocore.auth.get_current_datetime = lambda *args, **kwargs: self.when
        return self

    def __exit__(self, *exc):
        botocore.auth.get_current_datetime = self.saved


class GivenPayloadS3SigV4Auth(botocore.auth.S3SigV4Auth):
    """S3 signer whose payload hash is the x-amz-content-sha256 the caller set."""

    def __init__(self, payload_hash, *args):
        super().__init__(*args)
        self.payload_hash = payload_hash

    def payload(self, request):
        return self.payload_hash


def credentials(case):
    return Credentials(case["access_key"], case["secret_key"], case.get("token") or None)


def sign_v4(case):
    request = AWSRequest(method=case["method"], url=case["url"], headers=dict(case["headers"]),
                         data=case.get("body", "").encode("utf-8"), params=case.get("params") or {})
    if case["service"] != "s3":
        signer = botocore.auth.SigV4Auth(credentials(case), case["service"], case["region"])
    elif "x-amz-content-sha256" in case["headers"] and not case.get("body"):
        signer = GivenPayloadS3SigV4Auth(case["headers"]["x-amz-content-sha256"], credentials(case),
                                         case["service"], case["region"])
    else:
        # botocore hashes the body itself (plain http always signs the payload).
        signer = botocore.auth.S3SigV4Auth(credentials(case), case["service"], case["region"])
    with PinnedTime(case["time"]):
        signer.add_auth(request)
    return {"authorization": request.headers["Authorization"]}


def presign_v4(case):
    request = AWSRequest(method=case["method"], url=case["url"], headers=dict(case["headers"]))
    signer = botocore.auth.S3SigV4QueryAuth(credentials(case), case["service"], case["region"],
                                            expires=int(case["expires"]))
    with PinnedTime(case["time"]):
        signer.add_auth(request)
    return {"url": request.url}


def sign_v2(case):
    request = AWSRequest(method=case["method"], url=case["url"], headers=dict(case["headers"]),
                         auth_path=case.get("auth_path") or None)
    signer = botocore.auth.HmacV1Auth(credentials(case))
    signer._get_date = lambda: case["date"]
    signer.add_auth(request)
    return {"authorization": request.headers["Authorization"]}


def main():
    with open(sys.argv[1], encoding="utf-8") as handle:
        cases = json.load(handle)
    signers = {"v4": sign_v4, "presign": presign_v4, "v2": sign_v2}
    json.dump([signers[case["kind"]](case) for case in cases], sys.stdout)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
