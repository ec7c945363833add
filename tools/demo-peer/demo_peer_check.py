#!/usr/bin/env python3
"""Checks the loopback S3 peer (orbisk-demo-peer) with boto3 and raw requests.

Usage: tools/demo-peer/demo_peer_check.py <build>/bin/orbisk-demo-peer

Starts the peer in a temporary folder (twice: with large bodies in memory
and, with a memory limit of 1 MiB, in files), then checks puts and gets of
awkward keys, ranges, conditions, multipart uploads, copies, chunked and
aws-chunked bodies, and every listing (V1 and V2, with and without a
delimiter, at several page sizes) against the same listing worked out here.
Prints "ok" or the first case that failed, and exits with 1 then.
"""
import hashlib
import os
import socket
import subprocess
import sys
import tempfile
import time

import boto3
from botocore.config import Config
from botocore.exceptions import ClientError

KEYS = ["a", "a/", "a/b", "a/b/c", "a//d", "a/b c+d&e<f>'\"", "a/\u00e9t\u00e9/x", "b/x%2Fy", "b/\t tab",
        "c", "c/" + "z" * 300, "d/1", "d/2", "d/3/4", "e~/f"]


def start(peer, folder, memory):
    proc = subprocess.Popen([peer, "--dir", folder, "--memory", str(memory)], stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline().strip()
    assert line.startswith("ENDPOINT="), line
    return proc, line[len("ENDPOINT="):]


def expected_listing(keys, prefix, delimiter):
    contents, prefixes = [], []
    for k in sorted(keys, key=lambda s: s.encode()):
        if not k.startswith(prefix):
            continue
        cut = k.find(delimiter, len(prefix)) if delimiter else -1
        if cut >= 0:
            common = k[:cut + len(delimiter)]
            if common not in prefixes:
                prefixes.append(common)
        else:
            contents.append(k)
    return contents, prefixes


def listed(s3, version, prefix, delimiter, page):
    args = {"Bucket": "b", "Prefix": prefix, "PaginationConfig": {"PageSize": page}}
    if delimiter:
        args["Delimiter"] = delimiter
    contents, prefixes = [], []
    name = "list_objects_v2" if version == 2 else "list_objects"
    for p in s3.get_paginator(name).paginate(**args):
        contents += [c["Key"] for c in p.get("Contents", [])]
        prefixes += [c["Prefix"] for c in p.get("CommonPrefixes", [])]
    return contents, prefixes


def raw(endpoint, request):
    host, port = endpoint[len("http://"):].split(":")
    with socket.create_connection((host, int(port))) as s:
        s.sendall(request)
        s.shutdown(socket.SHUT_WR)
        answer = b""
        while chunk := s.recv(1 << 16):
            answer += chunk
    return answer


def check(endpoint, folder):
    s3 = boto3.client("s3", endpoint_url=endpoint, region_name="us-east-1", aws_access_key_id="a",
                      aws_secret_access_key="b", config=Config(s3={"addressing_style": "path"}))
    s3.create_bucket(Bucket="b")
    for k in KEYS:
        s3.put_object(Bucket="b", Key=k, Body=k.encode())
    for k in KEYS:
        assert s3.get_object(Bucket="b", Key=k)["Body"].read() == k.encode(), k

    for version in (1, 2):
        for prefix in ("", "a", "a/", "d/", "zz"):
            for delimiter in ("", "/", "b"):
                for page in (1, 2, 1000):
                    got = listed(s3, version, prefix, delimiter, page)
                    want = expected_listing(KEYS, prefix, delimiter)
                    assert got == want, (version, prefix, delimiter, page, got, want)

    body = os.urandom(11 << 20)
    put = s3.put_object(Bucket="b", Key="big", Body=body)
    assert put["ETag"] == '"%s"' % hashlib.md5(body).hexdigest()
    size = len(body)
    for spec, start, end in [("bytes=0-0", 0, 0), ("bytes=5-", 5, size - 1), ("bytes=-7", size - 7, size - 1),
                             ("bytes=100-%d" % (size + 50), 100, size - 1)]:
        got = s3.get_object(Bucket="b", Key="big", Range=spec)
        assert got["Body"].read() == body[start:end + 1], spec
        assert got["ContentRange"] == "bytes %d-%d/%d" % (start, end, size), (spec, got["ContentRange"])
    try:
        s3.get_object(Bucket="b", Key="big", Range="bytes=%d-" % size)
        raise AssertionError("a range past the end was served")
    except ClientError as e:
        assert e.response["Error"]["Code"] == "InvalidRange", e.response
    try:
        s3.get_object(Bucket="b", Key="big", IfMatch='"0000"')
        raise AssertionError("If-Match of another ETag was served")
    except ClientError as e:
        assert e.response["ResponseMetadata"]["HTTPStatusCode"] == 412

    upload = s3.create_multipart_upload(Bucket="b", Key="mp", Metadata={"m": "1"})["UploadId"]
    cuts = [0, 5 << 20, 10 << 20, size]
    parts = []
    for n in range(3):
        r = s3.upload_part(Bucket="b", Key="mp", UploadId=upload, PartNumber=n + 1, Body=body[cuts[n]:cuts[n + 1]])
        parts.append({"PartNumber": n + 1, "ETag": r["ETag"]})
    assert len(s3.list_parts(Bucket="b", Key="mp", UploadId=upload)["Parts"]) == 3
    assert [u["Key"] for u in s3.list_multipart_uploads(Bucket="b").get("Uploads", [])] == ["mp"]
    done = s3.complete_multipart_upload(Bucket="b", Key="mp", UploadId=upload, MultipartUpload={"Parts": parts})
    digests = b"".join(hashlib.md5(body[cuts[n]:cuts[n + 1]]).digest() for n in range(3))
    assert done["ETag"] == '"%s-3"' % hashlib.md5(digests).hexdigest(), done["ETag"]
    got = s3.get_object(Bucket="b", Key="mp", Range="bytes=%d-%d" % ((5 << 20) - 3, (5 << 20) + 2))
    assert got["Body"].read() == body[(5 << 20) - 3:(5 << 20) + 3]
    assert s3.head_object(Bucket="b", Key="mp")["Metadata"] == {"m": "1"}

    small = s3.create_multipart_upload(Bucket="b", Key="small-parts")["UploadId"]
    small_parts = [{"PartNumber": n, "ETag": s3.upload_part(Bucket="b", Key="small-parts", UploadId=small,
                                                             PartNumber=n, Body=b"x" * 10)["ETag"]} for n in (1, 2)]
    try:
        s3.complete_multipart_upload(Bucket="b", Key="small-parts", UploadId=small,
                                     MultipartUpload={"Parts": small_parts})
        raise AssertionError("parts below 5 MiB were joined")
    except ClientError as e:
        assert e.response["Error"]["Code"] == "EntityTooSmall", e.response
    s3.abort_multipart_upload(Bucket="b", Key="small-parts", UploadId=small)

    copy = s3.create_multipart_upload(Bucket="b", Key="part-copy")["UploadId"]
    r = s3.upload_part_copy(Bucket="b", Key="part-copy", UploadId=copy, PartNumber=1,
                            CopySource={"Bucket": "b", "Key": "mp"}, CopySourceRange="bytes=3-1003")
    s3.complete_multipart_upload(Bucket="b", Key="part-copy", UploadId=copy,
                                 MultipartUpload={"Parts": [{"PartNumber": 1, "ETag": r["CopyPartResult"]["ETag"]}]})
    assert s3.get_object(Bucket="b", Key="part-copy")["Body"].read() == body[3:1004]
    s3.copy_object(Bucket="b", Key="copy of mp", CopySource={"Bucket": "b", "Key": "mp"})
    assert s3.get_object(Bucket="b", Key="copy of mp")["Body"].read() == body

    # HTTP chunked, then aws-chunked with a trailer, then a request after it on the same connection.
    data = os.urandom(300000)
    chunked = b"".join(b"%x\r\n%s\r\n" % (len(data[i:i + 70000]), data[i:i + 70000])
                       for i in range(0, len(data), 70000)) + b"0\r\n\r\n"
    answer = raw(endpoint, b"PUT /b/chunked HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked +
                 b"HEAD /b/chunked HTTP/1.1\r\nHost: x\r\n\r\n")
    assert answer.count(b'ETag: "%s"' % hashlib.md5(data).hexdigest().encode()) == 2, answer
    framed = b"".join(b"%x;chunk-signature=00\r\n%s\r\n" % (len(data[i:i + 65536]), data[i:i + 65536])
                      for i in range(0, len(data), 65536)) + b"0;chunk-signature=00\r\nx-amz-checksum-crc32:AA==\r\n\r\n"
    answer = raw(endpoint, b"PUT /b/aws HTTP/1.1\r\nHost: x\r\nContent-Encoding: aws-chunked\r\n"
                 b"x-amz-content-sha256: STREAMING-AWS4-HMAC-SHA256-PAYLOAD\r\n"
                 b"x-amz-decoded-content-length: %d\r\nContent-Length: %d\r\n\r\n" % (len(data), len(framed)) + framed +
                 b"GET /b/aws HTTP/1.1\r\nHost: x\r\n\r\n")
    assert answer.endswith(data), answer[:300]
    assert b"Content-Encoding" not in answer, answer[:600]

    assert b"<Code>NotImplemented</Code>" in raw(endpoint, b"GET /b?inventory HTTP/1.1\r\nHost: x\r\n\r\n")
    s3.delete_objects(Bucket="b", Delete={"Objects": [{"Key": k} for k in KEYS]})
    left = listed(s3, 2, "", "", 1000)[0]
    assert sorted(left) == sorted(["big", "mp", "part-copy", "copy of mp", "chunked", "aws"]), left


def main():
    peer = sys.argv[1]
    for memory in (4096, 1):
        with tempfile.TemporaryDirectory() as folder:
            proc, endpoint = start(peer, folder, memory)
            try:
                check(endpoint, folder)
            except AssertionError as e:
                print("failed (memory limit %d MiB): %r" % (memory, e))
                return 1
            finally:
                proc.terminate()
                proc.wait()
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
