"""Sets buckets up on an S3 peer and reads their settings back with boto3,
as a client of S3 would (path-style addressing), for the bucket tests.

Usage:
  bucket_boto.py <endpoint> setup <json>     creates the buckets the JSON list describes
  bucket_boto.py <endpoint> read <bucket>    prints the bucket's settings as JSON
  bucket_boto.py <endpoint> delete <bucket>  deletes an empty bucket
  bucket_boto.py <endpoint> create <bucket>  creates a bare bucket
  bucket_boto.py <endpoint> bench <bucket>   the best time of 7 rounds of the ten
                                             reads of a bucket's settings, in seconds
  bucket_boto.py <endpoint> hidden <json>    creates {"bucket"} with {"hits"} objects whose
                                             keys hold "needle" in nested folders (hidden_key)
                                             and {"others"} that do not, and the keys of the
                                             optional list {"extra"}; prints nothing

Each set-up entry is an object with "name" and any of "versioning"
("Enabled", "Suspended", or a list of them set in turn), "acceleration", "encryption" ("AES256",
"aws:kms"), "logging" ({"bucket", "prefix"}; the target gets the
log-delivery-write ACL), "policy", "cors", "lifecycle" (boto3 structures),
"replication" ({"destination"}; both buckets must be versioned) and "acl"
(a canned ACL).
"""
import json
import sys
import time

import boto3
from botocore.exceptions import ClientError

ACCOUNT = "123456789012"


def client(endpoint, service="s3"):
    return boto3.client(service, endpoint_url=endpoint, aws_access_key_id="AKIDBOTO",
                        aws_secret_access_key="secret", region_name="us-east-1",
                        config=boto3.session.Config(s3={"addressing_style": "path"}))


def setup(endpoint, entries):
    s3 = client(endpoint)
    for e in entries:
        name = e["name"]
        s3.create_bucket(Bucket=name)
        versioning = e.get("versioning", [])
        for status in versioning if isinstance(versioning, list) else [versioning]:
            s3.put_bucket_versioning(Bucket=name, VersioningConfiguration={"Status": status})
        if "acceleration" in e:
            s3.put_bucket_accelerate_configuration(Bucket=name, AccelerateConfiguration={"Status": e["acceleration"]})
        if "encryption" in e:
            rule = {"SSEAlgorithm": e["encryption"]}
            if e["encryption"] == "aws:kms":
                key = client(endpoint, "kms").create_key(Description="bucket tests")["KeyMetadata"]
                rule["KMSMasterKeyID"] = key["Arn"]
            s3.put_bucket_encryption(Bucket=name, ServerSideEncryptionConfiguration={
                "Rules": [{"ApplyServerSideEncryptionByDefault": rule}]})
        if "logging" in e:
            target = e["logging"]["bucket"]
            s3.put_bucket_acl(Bucket=target, ACL="log-delivery-write")
            s3.put_bucket_logging(Bucket=name, BucketLoggingStatus={"LoggingEnabled": {
                "TargetBucket": target, "TargetPrefix": e["logging"]["prefix"]}})
        if "policy" in e:
            s3.put_bucket_policy(Bucket=name, Policy=json.dumps(e["policy"]))
        if "cors" in e:
            s3.put_bucket_cors(Bucket=name, CORSConfiguration=e["cors"])
        if "lifecycle" in e:
            s3.put_bucket_lifecycle_configuration(Bucket=name, LifecycleConfiguration=e["lifecycle"])
        if "replication" in e:
            s3.put_bucket_replication(Bucket=name, ReplicationConfiguration={
                "Role": "arn:aws:iam::%s:role/replication" % ACCOUNT,
                "Rules": [{"ID": "to-" + e["replication"]["destination"], "Status": "Enabled", "Prefix": "",
                           "Destination": {"Bucket": "arn:aws:s3:::" + e["replication"]["destination"]}}]})
        if "acl" in e:
            s3.put_bucket_acl(Bucket=name, ACL=e["acl"])


def read(endpoint, name):
    s3 = client(endpoint)
    out = {}

    def get(key, call):
        try:
            out[key] = call()
        except ClientError as error:
            out[key] = {"error": error.response.get("Error", {}).get("Code", "")}

    get("exists", lambda: s3.head_bucket(Bucket=name) and True)
    get("versioning", lambda: s3.get_bucket_versioning(Bucket=name).get("Status", ""))
    get("acceleration", lambda: s3.get_bucket_accelerate_configuration(Bucket=name).get("Status", ""))
    get("encryption", lambda: s3.get_bucket_encryption(Bucket=name)["ServerSideEncryptionConfiguration"]["Rules"][0]
        ["ApplyServerSideEncryptionByDefault"]["SSEAlgorithm"])
    get("policy", lambda: json.loads(s3.get_bucket_policy(Bucket=name)["Policy"]))
    get("cors", lambda: s3.get_bucket_cors(Bucket=name)["CORSRules"])
    get("lifecycle", lambda: s3.get_bucket_lifecycle_configuration(Bucket=name)["Rules"])
    get("replication", lambda: [r.get("ID", "") for r in
                                s3.get_bucket_replication(Bucket=name)["ReplicationConfiguration"]["Rules"]])
    print(json.dumps(out, default=str))


def bench(endpoint, name, rounds=7):
    s3 = client(endpoint)
    reads = [
        lambda: s3.head_bucket(Bucket=name),
        lambda: s3.get_bucket_versioning(Bucket=name),
        lambda: s3.get_bucket_encryption(Bucket=name),
        lambda: s3.get_bucket_logging(Bucket=name),
        lambda: s3.get_bucket_policy(Bucket=name),
        lambda: s3.get_bucket_cors(Bucket=name),
        lambda: s3.get_bucket_lifecycle_configuration(Bucket=name),
        lambda: s3.get_bucket_acl(Bucket=name),
        lambda: s3.get_bucket_replication(Bucket=name),
        lambda: s3.get_bucket_accelerate_configuration(Bucket=name),
    ]
    best = None
    for _ in range(rounds + 1):  # the first round warms the connection up
        start = time.perf_counter()
        for read in reads:
            try:
                read()
            except ClientError:
                pass  # a setting the bucket does not have
        took = time.perf_counter() - start
        best = took if best is None or took < best else best
    print("%.6f" % best)


def hidden_key(i):
    """The i-th matching key: nested folders, every third a dot-name, and its size."""
    return "d%d/%ssub%d/needle-%04d.txt" % (i % 7, "." if i % 3 == 0 else "", i % 11, i), i % 97


def hidden(endpoint, spec):
    from concurrent.futures import ThreadPoolExecutor
    s3 = client(endpoint)
    bucket = spec["bucket"]
    s3.create_bucket(Bucket=bucket)
    objects = [hidden_key(i) for i in range(spec["hits"])]
    objects += [("other/o%d/file-%04d.bin" % (i % 5, i), 10) for i in range(spec["others"])]
    objects += [(key, 1) for key in spec.get("extra", [])]

    def put(entry):
        key, size = entry
        s3.put_object(Bucket=bucket, Key=key, Body=b"x" * size)

    with ThreadPoolExecutor(max_workers=8) as pool:
        list(pool.map(put, objects))


def main(argv):
    endpoint, command, arg = argv[1], argv[2], argv[3]
    if command == "setup":
        setup(endpoint, json.loads(arg))
    elif command == "read":
        read(endpoint, arg)
    elif command == "delete":
        client(endpoint).delete_bucket(Bucket=arg)
    elif command == "create":
        client(endpoint).create_bucket(Bucket=arg)
    elif command == "bench":
        bench(endpoint, arg)
    elif command == "hidden":
        hidden(endpoint, json.loads(arg))
    else:
        sys.exit("unknown command " + command)


if __name__ == "__main__":
    main(sys.argv)
