// DIR/micrographs.star: the micrographs converted into DIR, for RELION 3.1,
// and DIR/micrographs_ctf.star: those with a CTF estimate, with it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "archive_records.hpp"
#include "ctf_request.hpp"

namespace dorvex {

// A STAR file for RELION and, when its optics table has more than one group,
// a file for each group N (`groups[N - 1]`) holding only that group's optics
// row and micrographs: RELION 3.1's programs that take one pixel size, such
// as relion_autopick, refuse a file with more. In it the group keeps its name
// (opticsGroupN) and is numbered 1, as RELION writes such a file back. "" for
// a group without a micrograph in the file.
struct relion_star {
    std::string whole;
    std::vector<std::string> groups;
};

// micrographs.star as RELION 3.1's import of micrographs writes it: one
// optics group per distinct pixel size as the file prints it (RELION reads
// no more of it), numbered in the order of the first entry that has it; micrograph names `directory`/NAME.mrc. Entries
// RELION could not take (a blank in the name, which would split it in two; no pixel size) are left out, each with a
// note for standard error added to `notes`.
relion_star micrographs_star(std::string_view directory, const std::vector<archive_entry>& entries,
                             const relion_optics& optics, std::vector<std::string>& notes);

// micrographs_ctf.star as RELION 3.1's CTF estimation writes it: the optics
// table of micrographs_star (the same groups), and the micrographs of
// micrographs_star that have an estimate, with _rlnDefocusU, _rlnDefocusV,
// _rlnCtfAstigmatism, _rlnDefocusAngle, _rlnCtfFigureOfMerit and
// _rlnCtfMaxResolution. An estimate made with other optics than `optics`
// (voltage, Cs or amplitude contrast as RELION holds them) is left out, with
// a note added to `notes`: RELION would compute another CTF from its numbers.
// A micrograph flagged `no-fit` is left out too (its numbers fit no rings),
// with one note for all of them, counted by their verdict.
// `whole` is "" when no micrograph has an estimate with a fit.
relion_star micrographs_ctf_star(std::string_view directory, const std::vector<archive_entry>& entries,
                                 const relion_optics& optics, std::vector<std::string>& notes);

}  // namespace dorvex
