// What the scan header says, and the shapes derived from it: the rows of the
// image file and the rows of the MRC data area.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace dorvex {

// What the 20-line scan header file says about the scan.
struct scan_header {
    std::int32_t lines = 0;            // line 2, column 20
    std::int32_t pixels_per_line = 0;  // line 3, column 20
    char direction_x = '\0';           // line 6, column 28 (summary only)
    char direction_y = '\0';           // line 7, column 28 (summary only)
    std::int32_t step_x = 0;           // line 8, column 20: microns
    std::int32_t step_y = 0;           // line 9, column 20: microns
    char scan_axis = '\0';             // line 10, column 28: 'X' or 'Y'
    char scan_type = '\0';             // line 12, column 28: 'R', 'F' or 'E'
    std::string scanned_by;            // line 15, columns 19-58 (at most 40)
    std::int32_t record_length = 0;    // line 16, column 20: bytes per image record
    std::string scanned_at;            // line 17, columns 19-36 (at most 18)
    std::int32_t lines_done = 0;       // line 20, column 20
};

// Shape of the image: rows in the image file and in the MRC data area.
struct raster_geometry {
    std::int32_t nx = 0;          // pixels per row
    std::int32_t ny = 0;          // rows read and written (0 or less: none)
    std::int32_t row_bytes = 0;   // 2 * nx
    std::int32_t read_bytes = 0;  // row_bytes rounded up to whole records
};

// The shape of the MRC data area: the image after binning.
struct output_geometry {
    std::int32_t nx = 0;        // pixels per output row
    std::int32_t ny = 0;        // output rows (0 or less: none)
    std::size_t row_bytes = 0;  // bytes of one output row in the file
};

}  // namespace dorvex
