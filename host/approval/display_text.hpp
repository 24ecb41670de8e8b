#pragma once
// Display-safe text: what an approval shows a person comes from plugins, AI
// clients and vendor data. Every character that is not printable
// (common::is_unprintable: controls, DEL, C1, line and paragraph
// separators, invisible format characters) but the line feed and the tab is
// made visible as "<U+XXXX>" (a CR that ends a line before its LF aside), so
// no character a reader cannot see is hidden from them; long text is cut to
// 16 lines and 800 characters with a note of how much was cut.
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace quillmere::host::approval {

std::string escape_for_display(std::string_view text);
// Every string and member name of the value escaped (a new value).
boost::json::value escape_json_for_display(const boost::json::value& value);
std::string truncate_for_display(std::string_view text);

// Number of Unicode scalar values in UTF-8 text.
std::size_t char_count(std::string_view text);

}  // namespace quillmere::host::approval
