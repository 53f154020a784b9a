/*
 * Turns a pair of gradient text files into one table entry per volume, and finds such a pair by an
 * image's name. Both files go through the same row parser, which drops the line layout of blanks
 * and keeps the rest as rows of numbers. The b-values are counted against the series first, then
 * the shape of the directions is settled, and only then is the table filled.
 */
#include "formats/fsl_gradients.h"

#include <cmath>
#include <filesystem>
#include <sstream>
#include <vector>

#include "formats/image_format.h"
#include "formats/input_file.h"
#include "formats/sidecar.h"

namespace fieldmend {

namespace {

// The rows of numbers of a text file; an Error for a file that cannot be opened or a word that is no number.
Result<std::vector<std::vector<double>>> read_rows(const std::string& path) {
    auto text = read_text_file(path, "ERROR: Gradient file, " + path + ", cannot be opened!");
    if (!text) return text.error();
    std::istringstream in(*text);
    std::vector<std::vector<double>> rows;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        std::istringstream words(line);
        std::vector<double> row;
        std::string word;
        while (words >> word) {
            char* end = nullptr;
            const double v = std::strtod(word.c_str(), &end);
            // The whole word must be consumed, so "1.5x" is refused; words such as "nan", "inf" or
            // an overflowing "1e999" parse but fail the finite test.
            if (end == word.c_str() || *end != '\0' || !std::isfinite(v))
                return Error(format("ERROR: Gradient file, %s, line %d: \"%s\" is not a number!", path.c_str(), number,
                                    word.c_str()));
            row.push_back(v);
        }
        // Blank lines make no row, so a trailing one cannot upset the row counts below, yet they
        // still count in the line number reported.
        if (!row.empty()) rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace

Result<GradientTable> read_fsl_gradients(const std::string& bvec_path, const std::string& bval_path, int volumes) {
    auto vec_rows = read_rows(bvec_path);
    if (!vec_rows) return vec_rows.error();
    auto val_rows = read_rows(bval_path);
    if (!val_rows) return val_rows.error();
    std::vector<double> bvals;
    for (const auto& row : *val_rows) bvals.insert(bvals.end(), row.begin(), row.end());
    // Passing this also rules out a negative volume count before it is cast to an unsigned size.
    if (static_cast<int>(bvals.size()) != volumes)
        return Error(format("ERROR: %s holds %zu b-values; the series has %d volumes!", bval_path.c_str(), bvals.size(),
                            volumes));
    const auto& rows = *vec_rows;
    GradientTable table(static_cast<std::size_t>(volumes));
    // The row count is tested first, which keeps the indexing in range. With 3 volumes a 3 by 3
    // file fits both layouts and is read as rows: volume 1 takes the second number of each line.
    const bool three_rows = rows.size() == 3 && rows[0].size() == static_cast<std::size_t>(volumes) &&
                            rows[1].size() == rows[0].size() && rows[2].size() == rows[0].size();
    bool three_columns = rows.size() == static_cast<std::size_t>(volumes);
    for (const auto& row : rows) three_columns = three_columns && row.size() == 3;
    if (!three_rows && !three_columns)
        return Error(format("ERROR: %s is neither 3 rows of %d numbers nor %d rows of 3 (it has %zu rows)!",
                            bvec_path.c_str(), volumes, volumes, rows.size()));
    for (int v = 0; v < volumes; ++v) {
        auto& entry = table[static_cast<std::size_t>(v)];
        for (std::size_t c = 0; c < 3; ++c)
            entry.direction[c] =
                three_rows ? rows[c][static_cast<std::size_t>(v)] : rows[static_cast<std::size_t>(v)][c];
        entry.b_value = bvals[static_cast<std::size_t>(v)];
        if (entry.b_value < 0)
            return Error(
                format("ERROR: %s gives volume %d a negative b-value (%g)!", bval_path.c_str(), v, entry.b_value));
    }
    return table;
}

bool fsl_gradients_beside(const std::string& image_path, std::string& bvec_path, std::string& bval_path) {
    const std::string stem = image_stem(image_path);
    // Names that are there yet no regular files are refused by the reader, never passed over.
    std::error_code ec;
    // With the error code, a failed lookup counts as absent instead of throwing; both output paths
    // are then left untouched.
    if (!std::filesystem::exists(stem + ".bvec", ec) || !std::filesystem::exists(stem + ".bval", ec)) return false;
    bvec_path = stem + ".bvec";
    bval_path = stem + ".bval";
    return true;
}

}  // namespace fieldmend
