"""Runs moto_server with two corrections: one for requests signed with AWS
Signature Version 2, one for the root elements of two S3 answers.

moto picks the service of a signed request from the Authorization header as
if it were a Version 4 credential scope ("AKID/date/region/service/..."). A
Version 2 header is "AWS AKID:signature", and a base64 signature holding
exactly four "/" splits into five fields, so moto takes two runs of signature
characters for a region and a service, finds no backend and answers 500 (for
about one request in a thousand). Such requests are S3 requests: they get the
default service, as moto already gives a Version 2 header with any other
number of slashes.

moto answers GET ?versioning and GET ?accelerate with the roots
GetBucketVersioningResponse and GetBucketAccelerateConfigurationResponse,
where S3's API reference (and S3 itself) gives VersioningConfiguration and
AccelerateConfiguration; a client that reads the documented root finds
nothing. Those two answers get the documented roots.

Usage: server.py <moto_server arguments>
"""
import sys
from urllib.parse import parse_qs

from moto import server
from moto.moto_server.werkzeug_app import DomainDispatcherApplication

_infer = DomainDispatcherApplication.infer_service_region_host


def _infer_with_signature_v2(self, environ, path):
    if environ.get("HTTP_AUTHORIZATION", "").startswith("AWS "):
        return None  # moto's default service and region: S3
    return _infer(self, environ, path)


DomainDispatcherApplication.infer_service_region_host = _infer_with_signature_v2

# Query key of the GET -> (moto's root, the documented root).
_ROOTS = {
    "versioning": (b"GetBucketVersioningResponse", b"VersioningConfiguration"),
    "accelerate": (b"GetBucketAccelerateConfigurationResponse", b"AccelerateConfiguration"),
}
_call = DomainDispatcherApplication.__call__


def _call_with_documented_roots(self, environ, start_response):
    rename = None
    if environ.get("REQUEST_METHOD") == "GET":
        keys = parse_qs(environ.get("QUERY_STRING", ""), keep_blank_values=True)
        rename = next((_ROOTS[k] for k in keys if k in _ROOTS), None)
    if rename is None:
        return _call(self, environ, start_response)
    answer = {}

    def capture(status, headers, exc_info=None):
        answer["status"], answer["headers"] = status, headers
        return lambda data: None

    result = _call(self, environ, capture)
    try:
        body = b"".join(result)
    finally:
        if hasattr(result, "close"):
            result.close()
    old, new = rename
    for opening in (b"<", b"</"):
        body = body.replace(opening + old + b">", opening + new + b">")
        body = body.replace(opening + old + b" ", opening + new + b" ")
        body = body.replace(opening + old + b"/>", opening + new + b"/>")
    headers = [(k, v) for k, v in answer["headers"] if k.lower() != "content-length"]
    headers.append(("Content-Length", str(len(body))))
    start_response(answer["status"], headers)
    return [body]


DomainDispatcherApplication.__call__ = _call_with_documented_roots

if __name__ == "__main__":
    server.main(sys.argv[1:])
