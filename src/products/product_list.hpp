// Every product a run can make, in the order of their members in the
// record. Adding a product adds one line to this list: the command line's
// options, the refusals, the names beside a scan and the index's reading
// of the record are made from the kinds it lists.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "product.hpp"

namespace dorvex {

std::span<const product_kind* const> product_kinds() noexcept;

// The kinds that write a file, in their files' order (product_file::order):
// the order of their options in the help.
std::span<const product_kind* const> products_with_files();

// Refusals of the job's products that need the output's shape.
void check_products(const conversion_job& job, const scan_header& header, const output_geometry& output);

// The products one run makes: those the job asks for, in the list's order,
// with the spectrum they share. Each call goes to each product in turn.
class product_set {
public:
    // The products of `list` (the product list; a test gives its own) that
    // the job asks for.
    product_set(const conversion_job& job, const scan_header& header, const output_geometry& output,
                std::span<const product_kind* const> list = product_kinds());
    // Stops the spectrum's worker first, then the products go: a run that
    // stops while the worker is on a tile (a scan cut short) must not leave
    // it handing tiles to a product's sink (the CTF estimate's) that is gone.
    ~product_set();
    product_set(const product_set&) = delete;
    product_set& operator=(const product_set&) = delete;

    void add_stages(row_pipeline& pipeline);
    // Every product's work on the whole image and its line; then, when
    // `verdict`, the scan's flags on a line after the progress.
    void rows_done(bool verdict);
    void write_files(const finished_conversion& done);
    // Each product's member of the record into `members` (the record type's
    // scan_record::products), in the list's order; one not made is null or
    // absent, as its kind says.
    void add_members(record_json& members, const std::string& record_file) const;

private:
    std::span<const product_kind* const> kinds_;
    shared_spectrum spectrum_;  // the products made hold it: it outlives them
    std::vector<std::pair<const product_kind*, std::unique_ptr<product>>> made_;
    std::vector<std::string> flags_;
};

}  // namespace dorvex
