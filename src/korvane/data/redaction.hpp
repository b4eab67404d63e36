// korvane/data/redaction.hpp: what the data modules (service_client, loaders) do to a URL or an error text
// before it is logged: passwords and queries never reach a log record.
#pragma once

#include <string>
#include <string_view>

namespace korvane::data {

/// `text` with every URL in it redacted: the userinfo of an authority becomes "***" ("https://***@host/"),
/// and a non-empty query or fragment of a URL or of a path ("/datasets?offset=0") is dropped. URLs are the runs
/// of characters between white space, quotes and angle brackets that hold "://", start with "/", or carry
/// userinfo before their first "/" ("user:pw@host:1/x", as a URL without a scheme is echoed). Everything
/// else is kept as it stands, so a plain URL without secrets comes out unchanged.
std::string redacted(std::string_view text);

}  // namespace korvane::data
