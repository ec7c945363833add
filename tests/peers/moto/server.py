"""Runs moto_server with one correction for requests signed with AWS
Signature Version 2.

moto picks the service of a signed request from the Authorization header as
if it were a Version 4 credential scope ("AKID/date/region/service/..."). A
Version 2 header is "AWS AKID:signature", and a base64 signature holding
exactly four "/" splits into five fields, so moto takes two runs of signature
characters for a region and a service, finds no backend and answers 500 (for
about one request in a thousand). Such requests are S3 requests: they get the
default service, as moto already gives a Version 2 header with any other
number of slashes.

Usage: server.py <moto_server arguments>
"""
import sys

from moto import server
from moto.moto_server.werkzeug_app import DomainDispatcherApplication

_infer = DomainDispatcherApplication.infer_service_region_host


def _infer_with_signature_v2(self, environ, path):
    if environ.get("HTTP_AUTHORIZATION", "").startswith("AWS "):
        return None  # moto's default service and region: S3
    return _infer(self, environ, path)


DomainDispatcherApplication.infer_service_region_host = _infer_with_signature_v2

if __name__ == "__main__":
    server.main(sys.argv[1:])
