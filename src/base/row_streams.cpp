#include "row_streams.hpp"

#include <sys/stat.h>

namespace dorvex {

std::size_t read_ahead_bytes(const raster_geometry& geometry) noexcept {
    constexpr std::size_t direct_read_bytes = std::size_t{64} << 10;
    constexpr std::size_t block_bytes = std::size_t{256} << 10;
    const auto read_bytes = static_cast<std::size_t>(geometry.read_bytes);
    return read_bytes >= direct_read_bytes ? read_bytes : block_bytes;
}

void write_rows_whole(std::FILE* mrc_file, const output_geometry& output) noexcept {
    // A row as long as the buffer or longer would be split (the buffer's
    // worth, then the rest); unbuffered, the stream writes it straight from
    // the row buffer in one write, and a failed write still shows at that
    // row. The buffer is what the stream would allocate: the file's block
    // size, at most BUFSIZ. With no row to write, the header alone keeps it.
    struct stat status {};
    if (output.ny > 0 && fstat(fileno(mrc_file), &status) == 0) {
        const std::size_t block = status.st_blksize > 0 && status.st_blksize < BUFSIZ
                                      ? static_cast<std::size_t>(status.st_blksize)
                                      : std::size_t{BUFSIZ};
        if (output.row_bytes >= block) {
            (void)std::setvbuf(mrc_file, nullptr, _IONBF, 0);
        }
    }
}

}  // namespace dorvex
