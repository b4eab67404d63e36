// korvane/data/redaction.cpp: URL redaction for the log lines of the data modules.
#include "korvane/data/redaction.hpp"

#include <cctype>

namespace korvane::data {

namespace {

bool is_delimiter(char c) {
    return std::isspace(static_cast<unsigned char>(c)) || c == '\'' || c == '"' || c == '`' || c == '<' || c == '>';
}

bool is_scheme_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'; }

void append_redacted_token(std::string& out, std::string_view token) {
    const size_t sep = token.find("://");
    const bool has_scheme = sep != std::string_view::npos && sep > 0 && is_scheme_char(token[sep - 1]);
    const size_t authority = has_scheme ? sep + 3 : 0;
    size_t authority_end = token.find_first_of("/?#", authority);
    if (authority_end == std::string_view::npos) authority_end = token.size();
    // The userinfo ends at the last "@" of the authority, as URL parsers split it.
    const std::string_view host_part = token.substr(authority, authority_end - authority);
    const size_t at = host_part.rfind('@');
    const bool has_userinfo = at != std::string_view::npos;
    const bool is_url = has_scheme || has_userinfo || token.front() == '/';

    out.append(token.substr(0, authority));
    if (has_userinfo) {
        out.append("***");
        out.append(host_part.substr(at));
    } else {
        out.append(host_part);
    }
    std::string_view rest = token.substr(authority_end);
    // A lone "?" or "#" at the end carries nothing (and is often a sentence's question mark).
    if (const size_t cut = rest.find_first_of("?#"); is_url && cut != std::string_view::npos && cut + 1 < rest.size())
        rest = rest.substr(0, cut);
    out.append(rest);
}

}  // namespace

std::string redacted(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        if (is_delimiter(text[i])) {
            out.push_back(text[i++]);
            continue;
        }
        size_t end = i;
        while (end < text.size() && !is_delimiter(text[end])) ++end;
        append_redacted_token(out, text.substr(i, end - i));
        i = end;
    }
    return out;
}

}  // namespace korvane::data
