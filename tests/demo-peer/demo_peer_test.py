#!/usr/bin/python3
"""orbisk-demo-peer serving a folder, spoken to with plain HTTP as an S3
client does (any key: no signature is sent): the folder's buckets and files
listed with prefixes, delimiters and pages (V1 and V2), ranges (206 with
Content-Range, 416), HEAD, PUT, CopyObject, a multipart upload and DELETE
landing in the folder, keys that would reach outside it refused, symbolic
links not served, after a restart the folder read again, and more small
files than the peer may hold open.

    demo_peer_test.py <build>/bin/orbisk-demo-peer
"""

import hashlib
import http.client
import os
import re
import resource
import subprocess
import sys
import tempfile
import urllib.parse

failures = []


def expect(what, got, wanted):
    if got != wanted:
        failures.append("%s: got %r, wanted %r" % (what, got, wanted))


class Peer:
    def __init__(self, program, state, root, open_files=None):
        def limit():
            if open_files:
                resource.setrlimit(resource.RLIMIT_NOFILE, (open_files, open_files))
        self.proc = subprocess.Popen([program, "--dir", state, "--root", root], stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, preexec_fn=limit)
        line = self.proc.stdout.readline().strip()
        if not line.startswith("ENDPOINT=http://"):
            raise SystemExit("the peer did not start: %r %s" % (line, self.proc.stdout.read()))
        host, port = line[len("ENDPOINT=http://"):].split(":")
        self.host, self.port = host, int(port)

    def request(self, method, path, body=None, headers=None):
        conn = http.client.HTTPConnection(self.host, self.port, timeout=60)
        conn.request(method, path, body=body, headers=dict(headers or {}, Authorization="AWS4-HMAC-SHA256 any"))
        answer = conn.getresponse()
        data = answer.read()
        conn.close()
        return answer.status, {k.lower(): v for k, v in answer.getheaders()}, data

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)


def tags(xml, name):
    return [urllib.parse.unquote(v) for v in re.findall(r"<%s>([^<]*)</%s>" % (name, name), xml.decode())]


def listing(peer, version, prefix="", delimiter="", page=1000):
    """Every key and common prefix, page by page."""
    keys, prefixes, token = [], [], None
    while True:
        query = {"prefix": prefix, "max-keys": str(page), "encoding-type": "url"}
        if delimiter:
            query["delimiter"] = delimiter
        if version == 2:
            query["list-type"] = "2"
            if token:
                query["continuation-token"] = token
        elif token:
            query["marker"] = token
        status, _, xml = peer.request("GET", "/b?" + urllib.parse.urlencode(query))
        if status != 200:
            raise SystemExit("listing failed: %d %s" % (status, xml))
        keys += tags(xml, "Key")
        prefixes += [p for p in tags(xml, "Prefix")[1:]]  # the first is the request's own
        if tags(xml, "IsTruncated") != ["true"]:
            return keys, prefixes
        token = (tags(xml, "NextContinuationToken") if version == 2 else tags(xml, "NextMarker"))[0]


def many_small_files():
    """More small files than the peer may open at once: at start and put
    through it, every one is served."""
    with tempfile.TemporaryDirectory(prefix="orbisk-demo-peer-") as top:
        state, root = os.path.join(top, "state"), os.path.join(top, "root")
        os.makedirs(state)
        os.makedirs(os.path.join(root, "b", "at-start"))
        for i in range(300):
            with open(os.path.join(root, "b", "at-start", "f%03d" % i), "wb") as f:
                f.write(b"start %d" % i)
        peer = Peer(program_path, state, root, open_files=128)
        try:
            statuses = {peer.request("PUT", "/b/put/f%03d" % i, b"put %d" % i)[0] for i in range(300)}
            expect("300 small puts", statuses, {200})
            for name, i in (("at-start", 7), ("at-start", 299), ("put", 0), ("put", 298)):
                status, _, data = peer.request("GET", "/b/%s/f%03d" % (name, i))
                word = b"start" if name == "at-start" else b"put"
                expect("a small file " + name, (status, data), (200, b"%s %d" % (word, i)))
        finally:
            peer.stop()


program_path = sys.argv[1] if len(sys.argv) > 1 else ""


def main():
    program = sys.argv[1]
    with tempfile.TemporaryDirectory(prefix="orbisk-demo-peer-") as top:
        state, root = os.path.join(top, "state"), os.path.join(top, "root")
        os.makedirs(state)
        files = {"top.txt": b"0123456789", "d/one": b"one", "d/two": b"two", "d/e/three": b"three"}
        for key, data in files.items():
            os.makedirs(os.path.dirname(os.path.join(root, "b", key)), exist_ok=True)
            with open(os.path.join(root, "b", key), "wb") as f:
                f.write(data)
        os.makedirs(os.path.join(root, "b", "empty"))
        os.symlink("/etc/hostname", os.path.join(root, "b", "link"))
        outside = os.path.join(top, "outside")
        os.makedirs(outside)
        os.symlink(outside, os.path.join(root, "b", "linked-folder"))
        with open(os.path.join(root, "not-a-bucket"), "wb") as f:
            f.write(b"x")

        peer = Peer(program, state, root)
        try:
            _, _, xml = peer.request("GET", "/")
            expect("buckets", tags(xml, "Name"), ["b"])

            # Listings: the whole bucket, one level, below a prefix; every page size.
            everything = sorted(list(files) + ["empty/"])
            for version in (1, 2):
                for page in (1, 2, 1000):
                    expect("V%d page %d" % (version, page), listing(peer, version, page=page), (everything, []))
                    expect("V%d top level, page %d" % (version, page), listing(peer, version, "", "/", page),
                           (["top.txt"], ["d/", "empty/"]))
                    expect("V%d below d/, page %d" % (version, page), listing(peer, version, "d/", "/", page),
                           (["d/one", "d/two"], ["d/e/"]))

            # Ranges.
            cases = [("bytes=0-3", 206, b"0123", "bytes 0-3/10"), ("bytes=7-", 206, b"789", "bytes 7-9/10"),
                     ("bytes=-3", 206, b"789", "bytes 7-9/10"), ("bytes=8-99", 206, b"89", "bytes 8-9/10"),
                     ("bytes=10-", 416, None, "bytes */10"), ("bytes=5-2", 200, b"0123456789", None)]
            for asked, status, body, content_range in cases:
                got, headers, data = peer.request("GET", "/b/top.txt", headers={"Range": asked})
                expect("Range %s status" % asked, got, status)
                expect("Range %s Content-Range" % asked, headers.get("content-range"), content_range)
                if body is not None:
                    expect("Range %s body" % asked, data, body)
            status, headers, _ = peer.request("HEAD", "/b/d/e/three")
            expect("HEAD", (status, headers.get("content-length"), headers.get("etag")),
                   (200, "5", '"%s"' % hashlib.md5(b"three").hexdigest()))
            expect("a symbolic link is not served", peer.request("GET", "/b/link")[0], 404)

            # Changes land in the folder.
            expect("PUT", peer.request("PUT", "/b/new/deep/file.bin", b"\x00new bytes\xff")[0], 200)
            expect("PUT in the folder", open(os.path.join(root, "b/new/deep/file.bin"), "rb").read(),
                   b"\x00new bytes\xff")
            expect("PUT over", peer.request("PUT", "/b/d/one", b"ONE")[0], 200)
            expect("PUT over in the folder", open(os.path.join(root, "b/d/one"), "rb").read(), b"ONE")
            expect("copy", peer.request("PUT", "/b/copied", headers={"x-amz-copy-source": "/b/d/two"})[0], 200)
            expect("copy in the folder", open(os.path.join(root, "b/copied"), "rb").read(), b"two")
            expect("folder object", peer.request("PUT", "/b/made/", b"")[0], 200)
            expect("folder object in the folder", os.path.isdir(os.path.join(root, "b/made")), True)

            part1, part2 = os.urandom(5 << 20), b"the tail"
            _, _, xml = peer.request("POST", "/b/big/upload?uploads")
            upload = tags(xml, "UploadId")[0]
            etags = []
            for number, data in ((1, part1), (2, part2)):
                status, headers, _ = peer.request("PUT", "/b/big/upload?partNumber=%d&uploadId=%s" % (number, upload),
                                                  data)
                expect("part %d" % number, status, 200)
                etags.append(headers["etag"])
            parts = "".join("<Part><PartNumber>%d</PartNumber><ETag>%s</ETag></Part>" % (i + 1, e)
                            for i, e in enumerate(etags))
            status, _, xml = peer.request("POST", "/b/big/upload?uploadId=" + upload,
                                          "<CompleteMultipartUpload>%s</CompleteMultipartUpload>" % parts)
            expect("multipart complete", (status, tags(xml, "ETag")[0].endswith('-2&quot;')), (200, True))
            expect("multipart in the folder", open(os.path.join(root, "b/big/upload"), "rb").read(), part1 + part2)
            leftovers = [n for n in os.listdir(os.path.join(root, "b/big")) if n != "upload"]
            expect("no temporary file left", leftovers, [])

            expect("DELETE", peer.request("DELETE", "/b/new/deep/file.bin")[0], 204)
            expect("DELETE removes the file and its emptied folders", os.path.exists(os.path.join(root, "b/new")),
                   False)
            expect("DELETE of a key in a folder that holds more", peer.request("DELETE", "/b/d/e/three")[0], 204)
            expect("the folder with other files stays", sorted(os.listdir(os.path.join(root, "b/d"))), ["one", "two"])

            # Keys and buckets that would reach outside the folder.
            for path in ("/b/a/%2E%2E/%2E%2E/%2E%2E/outside", "/b/x//y", "/b/%2E%2E"):
                expect("refused %s" % path, peer.request("PUT", path, b"no")[0], 400)
            expect("refused bucket", peer.request("PUT", "/%2E%2E")[0], 400)
            expect("refused through a link", peer.request("PUT", "/b/linked-folder/x", b"no")[0], 403)
            expect("nothing outside", sorted(os.listdir(top)), ["outside", "root", "state"])
            expect("nothing in the linked folder", os.listdir(outside), [])

            expect("new bucket", peer.request("PUT", "/nb")[0], 200)
            expect("new bucket's folder", os.path.isdir(os.path.join(root, "nb")), True)
            expect("bucket deleted", peer.request("DELETE", "/nb")[0], 204)
            expect("bucket's folder gone", os.path.exists(os.path.join(root, "nb")), False)
        finally:
            peer.stop()

        # Started again on the same folder: what was written is served.
        peer = Peer(program, state, root)
        try:
            expect("after a restart", listing(peer, 2),
                   (["big/upload", "copied", "d/one", "d/two", "empty/", "made/", "top.txt"], []))
            status, headers, data = peer.request("GET", "/b/d/one")
            expect("after a restart, the bytes", (status, data, headers.get("etag")),
                   (200, b"ONE", '"%s"' % hashlib.md5(b"ONE").hexdigest()))
        finally:
            peer.stop()
    many_small_files()
    if failures:
        print("\n".join(failures))
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
