/*
 * Writes arrays of doubles and lines of text to files, as raw binary or as readable text. The free
 * functions return a Status, while DumpFolder resolves names inside its folder, refuses to replace
 * an input and turns failures into warnings. Binary dumps and overwritten matrices go through
 * AtomicFile; appended matrices and single lines go straight to the destination. A dump written
 * volume by volume keeps its AtomicFile in open_ between calls, so its volumes must arrive in
 * order, from 0 to the last, which commits it.
 */
#include "formats/dump.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "core/file_handle.h"
#include "formats/atomic_file.h"

namespace fieldmend {

namespace {

const char* const append_separator = "\n ------- start appending ------ \n";

// Product of the sizes from `first` on; a negative size leaves nothing to write.
std::size_t product(const std::vector<int>& sizes, std::size_t first = 0) {
    // Starting at 1 makes an empty range count as one element; sizes {64, 64, 32} from first = 1
    // give 64 * 32 = 2048.
    std::size_t n = 1;
    for (std::size_t i = first; i < sizes.size(); ++i) {
        if (sizes[i] < 0) return 0;
        n *= static_cast<std::size_t>(sizes[i]);
    }
    return n;
}

Error not_opened(const std::string& shown) {
    return Error(format("ERROR: file: %s could not be opened.", shown.c_str()));
}

// The dump's last step: buffered data must reach the file.
Status finish(FileHandle& f, const std::string& shown) {
    if (!close_file(f)) return Error(format("ERROR: file: %s could not be written.", shown.c_str()));
    return Status::success();
}

Result<FileHandle> open_text(const std::string& path, const std::string& shown, bool append) {
    FileHandle f(std::fopen(path.c_str(), append ? "a" : "w"));
    if (!f) return not_opened(shown);
    // Mode "a" also creates a missing file, so even the first appended block follows a separator.
    if (append) std::fputs(append_separator, f.get());
    return f;
}

std::string text_announcement(const std::string& name, bool append) {
    return format(append ? "-- Writing to %s in text. Append Mode." : "-- Writing to %s in text. Overwrite Mode.",
                  name.c_str());
}

// The writers; `shown` is the name their messages give.
Status write_doubles(const std::string& path, const std::string& shown, const double* data,
                     const std::vector<int>& sizes) {
    AtomicFile f(path);
    if (!f.ok()) return not_opened(shown);
    const std::size_t n = product(sizes);
    const std::string failed = format("ERROR: file: %s could not be written.", shown.c_str());
    // With nothing to write (a zero or negative size, or null data) the commit still runs and puts
    // an empty file in place. A short write returns early, and the destructor of f then discards
    // the temporary.
    if (n > 0 && data && std::fwrite(data, sizeof(double), n, f.stream()) != n) return Error(failed);
    return f.commit(failed, false);  // diagnostics: whole or absent, not waited for on disk
}

// The first size is the numbers per line and the product of the others is the number of lines: {4,
// 3, 2} gives 6 lines of 4, the last starting at data[20]. Empty sizes give a single blank line.
void print_matrix(std::FILE* f, const double* data, const std::vector<int>& sizes) {
    const std::size_t per_line = !sizes.empty() && sizes[0] > 0 ? static_cast<std::size_t>(sizes[0]) : 0;
    const std::size_t lines = product(sizes, 1);
    if (!data) return;
    for (std::size_t r = 0; r < lines; ++r) {
        for (std::size_t c = 0; c < per_line; ++c) std::fprintf(f, "%12.4e,  ", data[r * per_line + c]);
        std::fputc('\n', f);
    }
}

Status write_matrix_text(const std::string& path, const std::string& shown, const double* data,
                         const std::vector<int>& sizes, bool append) {
    if (!append) {
        AtomicFile f(path);
        if (!f.ok()) return not_opened(shown);
        print_matrix(f.stream(), data, sizes);
        return f.commit(format("ERROR: file: %s could not be written.", shown.c_str()), false);
    }
    // Appending must keep what the file already holds, which an AtomicFile would replace, so this
    // path writes directly and a failure can leave part of the matrix behind.
    auto f = open_text(path, shown, append);
    if (!f) return f.error();
    print_matrix(f->get(), data, sizes);
    return finish(*f, shown);
}

Status write_line_text(const std::string& path, const std::string& shown, const std::string& text, bool append) {
    auto f = open_text(path, shown, append);
    if (!f) return f.error();
    // The text is passed as an argument, not as the format, so percent signs in it are written
    // unchanged.
    std::fprintf(f->get(), "%s \n", text.c_str());
    return finish(*f, shown);
}

}  // namespace

Status dump_doubles(const std::string& path, const double* data, const std::vector<int>& sizes) {
    return write_doubles(path, path, data, sizes);
}

Status dump_matrix_text(const std::string& path, const double* data, const std::vector<int>& sizes, bool append) {
    return write_matrix_text(path, path, data, sizes, append);
}

Status dump_line_text(const std::string& path, const std::string& text, bool append) {
    return write_line_text(path, path, text, append);
}

DumpFolder::DumpFolder(std::string folder, Reporter& reporter, std::vector<std::string> inputs)
    : folder_(std::move(folder)), reporter_(reporter), inputs_(std::move(inputs)) {}

void DumpFolder::protect_input(const std::string& path) {
    if (!path.empty()) inputs_.push_back(path);
}

bool DumpFolder::replaces_input(const std::string& name) {
    const std::string path = path_of(name);
    for (const std::string& input : inputs_) {
        std::error_code ec;
        // Compares the files themselves rather than the spelling of their paths, so a link to an
        // input is caught too. A dump that does not exist yet sets ec and yields false, which lets
        // the write go ahead.
        if (std::filesystem::equivalent(path, input, ec)) {
            reporter_.warning(
                format("ERROR: file: %s is the input %s; the dump was not written.", name.c_str(), input.c_str()));
            return true;
        }
    }
    return false;
}

std::string DumpFolder::path_of(const std::string& name) const {
    if (folder_.empty() || folder_ == ".") return name;
    // An absolute name replaces the folder under the path library's joining rule.
    return (std::filesystem::path(folder_) / name).string();
}

void DumpFolder::prepare_folder() {
    if (folder_.empty() || folder_ == ".") return;
    std::error_code ec;
    if (!std::filesystem::is_directory(folder_, ec)) std::filesystem::create_directories(folder_, ec);
    // A folder that cannot be made shows as the file that cannot be opened.
}

// Failures end here as warnings, so a dump that cannot be written does not stop the caller.
void DumpFolder::warn_if_failed(const Status& written) {
    if (!written) reporter_.warning(written.error().message);
}

void DumpFolder::doubles_volume(const std::string& name, const double* volume, int v, const std::vector<int>& sizes) {
    const int volumes = sizes.size() > 3 ? sizes[3] : 1;
    // Only the first three sizes make up a volume: {64, 64, 32, 10} means 131072 doubles a call,
    // with the commit at v = 9.
    const std::size_t per_volume =
        product(std::vector<int>(sizes.begin(), sizes.begin() + std::min<std::size_t>(3, sizes.size())));
    if (v == 0) {
        // Dropping a leftover entry discards the temporary of an unfinished dump of the same name.
        // It also means that a restart refused below leaves no entry for later volumes to write
        // into.
        open_.erase(name);
        reporter_.detail(format(" -- Writing to %s ", name.c_str()));
        prepare_folder();
        if (replaces_input(name)) return;
        auto file = std::make_unique<AtomicFile>(path_of(name));
        if (!file->ok()) {
            warn_if_failed(not_opened(name));
            return;
        }
        open_[name] = std::move(file);
    }
    const auto found = open_.find(name);
    if (found == open_.end()) return;  // refused or failed at its first volume
    AtomicFile& file = *found->second;
    const std::string failed = format("ERROR: file: %s could not be written.", name.c_str());
    if (per_volume > 0 && volume && std::fwrite(volume, sizeof(double), per_volume, file.stream()) != per_volume) {
        warn_if_failed(Error(failed));
        // Destroying the entry discards the temporary, and later volumes then find nothing and
        // return quietly, so the failure is reported once.
        open_.erase(found);
        return;
    }
    if (v + 1 < volumes) return;
    warn_if_failed(file.commit(failed, false));  // diagnostics: whole or absent, not waited for on disk
    // Must follow the commit, because file refers to the object this entry owns.
    open_.erase(found);
}

void DumpFolder::doubles(const std::string& name, const double* data, const std::vector<int>& sizes) {
    reporter_.detail(format(" -- Writing to %s ", name.c_str()));
    prepare_folder();
    if (replaces_input(name)) return;
    warn_if_failed(write_doubles(path_of(name), name, data, sizes));
}

void DumpFolder::matrix_text(const std::string& name, const double* data, const std::vector<int>& sizes, bool append) {
    reporter_.detail(text_announcement(name, append));
    prepare_folder();
    if (replaces_input(name)) return;
    warn_if_failed(write_matrix_text(path_of(name), name, data, sizes, append));
}

// Each call opens log.txt again in append mode, so every logged line gets its own separator.
void DumpFolder::log(const std::string& line) {
    const std::string name = "log.txt";
    reporter_.detail(text_announcement(name, true));
    prepare_folder();
    if (replaces_input(name)) return;
    warn_if_failed(write_line_text(path_of(name), name, line, true));
}

}  // namespace fieldmend
