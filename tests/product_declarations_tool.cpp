// What the products declare, for the tests that check the manual against
// them without a hand-kept list of products (tests/record_manual_test.py,
// tests/diagnostics_manual_test.py):
//
//   product_declarations_tool file-options   each product's file option, one a line, as
//                                            the command line's table holds it
//   product_declarations_tool messages       each text built from a product's noun, one a
//                                            line: its file's refusals, its batch
//                                            directory's, its failed write
#include <cstdio>
#include <string>
#include <string_view>

#include "command_line.hpp"
#include "messages.hpp"
#include "product_list.hpp"

int main(int argc, char** argv) {
    const std::string_view what = argc == 2 ? argv[1] : "";
    std::string out;
    if (what == "file-options") {
        for (const dorvex::option_entry& option : dorvex::option_entries()) {
            if (option.product != nullptr && option.declared->apply == nullptr) {
                out.append(option.name).append(1, '\n');
            }
        }
    } else if (what == "messages") {
        for (const dorvex::product_kind* kind : dorvex::products_with_files()) {
            const dorvex::target_refusals refusals = dorvex::refusals_of(*kind);
            out += refusals.overwrites_input + refusals.overwrites_stream + refusals.is_pipe;
            out += dorvex::messages::directory_unusable(kind->noun) + dorvex::messages::write_failed(kind->noun);
        }
    } else {
        std::fputs("usage: product_declarations_tool file-options|messages\n", stderr);
        return 2;
    }
    return std::fputs(out.c_str(), stdout) < 0 ? 1 : 0;
}
