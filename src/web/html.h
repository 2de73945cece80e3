// Text made safe for the web view's pages and its JSON: every string from the
// wire (host names, vendor classes, FQDNs) passes through these before it
// reaches a page, so that it can only ever be text.
#pragma once

#include <string>
#include <string_view>

// Appends s to out as HTML text, also inside a quoted attribute: & < > " '
// as character references, control bytes as their visible pictures (U+2400
// and up, U+2421 for DEL), and bytes that are not UTF-8 as U+FFFD.
void append_html(std::string& out, std::string_view s);
std::string html(std::string_view s);

// Appends s to out as the body of a JSON string: " and \ behind a backslash,
// control bytes as \u00XX, bytes that are not UTF-8 as U+FFFD; < > & as
// \u003c \u003e \u0026, so that the text is inert also where a browser
// sniffs it as markup.
void append_json_text(std::string& out, std::string_view s);

// Appends s to out percent-encoded for a URL's query value: every byte but
// the unreserved ones (RFC 3986, section 2.3) as %XX.
void append_url_value(std::string& out, std::string_view s);
std::string url_value(std::string_view s);
