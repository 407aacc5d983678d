#pragma once
// The UPnP XML and URL readers under the names the DLNA code uses.
#include "src/upnp/xml/xml.h"

namespace hv::dlna {
using hv::upnp::xml::DeviceDescription;
using hv::upnp::xml::description_services;
using hv::upnp::xml::http_url_on_host;
using hv::upnp::xml::parse_device_description;
using hv::upnp::xml::ServiceEndpoint;
using hv::upnp::xml::upnp_resolve_url;
using hv::upnp::xml::url_host;
using hv::upnp::xml::xml_element_blocks;
using hv::upnp::xml::xml_element_bodies;
using hv::upnp::xml::xml_element_text;
using hv::upnp::xml::xml_element_text_or_empty;
using hv::upnp::xml::xml_find_start_tag;
using hv::upnp::xml::xml_unescape;
}  // namespace hv::dlna
