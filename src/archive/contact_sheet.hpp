// The contact sheet DIR/index.html: one card per scan converted into DIR.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "archive_records.hpp"

namespace dorvex {

// The contact sheet: one self-contained HTML page, titled by `title` (the
// directory), one card per entry in the order given.
std::string contact_sheet(std::string_view title, const std::vector<archive_entry>& entries);

}  // namespace dorvex
