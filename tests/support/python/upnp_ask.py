#!/usr/bin/env python3
"""Asks a UPnP renderer one SOAP action and prints the answer's elements as
one JSON object, the way a control point reads them back.

upnp_ask.py CONTROL_URL SERVICE ACTION [NAME=VALUE ...]
SERVICE is AVTransport or RenderingControl; InstanceID 0 is always sent.
"""
import json
import re
import sys
import urllib.request
from xml.sax.saxutils import escape


def main() -> int:
    url, service, action = sys.argv[1:4]
    args = "<InstanceID>0</InstanceID>" + "".join(
        "<{0}>{1}</{0}>".format(k, escape(v)) for k, v in (a.split("=", 1) for a in sys.argv[4:]))
    urn = "urn:schemas-upnp-org:service:%s:1" % service
    body = ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body><u:%s xmlns:u="%s">%s</u:%s>'
            '</s:Body></s:Envelope>') % (action, urn, args, action)
    req = urllib.request.Request(url, data=body.encode(), method="POST", headers={
        "Content-Type": 'text/xml; charset="utf-8"', "SOAPACTION": '"%s#%s"' % (urn, action)})
    try:
        with urllib.request.urlopen(req, timeout=5) as r:
            text = r.read().decode("utf-8", "replace")
    except Exception as e:  # the caller reads the failure from the output
        print(json.dumps({"error": str(e)}))
        return 1
    m = re.search(r"<u:%sResponse[^>]*>(.*)</u:%sResponse>" % (action, action), text, re.S)
    out = {k: v for k, v in re.findall(r"<([A-Za-z]+)>([^<]*)</\1>", m.group(1) if m else "")}
    print(json.dumps(out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
