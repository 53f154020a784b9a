#pragma once
// The diagnostic dump files and the running log, and the sink that writes them
// into a folder. A dump never stops a run: a file that cannot be written is a
// warning to the user.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/diagnostics.h"
#include "core/error.h"
#include "core/reporter.h"
#include "formats/atomic_file.h"

namespace fieldmend {

// The product of the sizes as native doubles, first size fastest.
Status dump_doubles(const std::string& path, const double* data, const std::vector<int>& sizes);
// sizes[0] values a line ("%12.4e,  " each), as many lines as the other sizes give. Appending
// starts with a separator line.
Status dump_matrix_text(const std::string& path, const double* data, const std::vector<int>& sizes, bool append);
// One line: the text and " \n".
Status dump_line_text(const std::string& path, const std::string& text, bool append);

// Writes every diagnostic into a folder ("." is the working folder; another one is
// created when the first file is written). Each file is announced to reporter.detail
// as before (" -- Writing to NAME ", "-- Writing to NAME in text. Append Mode."); one
// that cannot be written gives reporter.warning("ERROR: file: NAME could not be
// opened.") and the run goes on. The log is "log.txt", appended to. Dumps that are not
// appended to are written atomically (formats/atomic_file.h). A dump whose name is the
// same file as one of the run's inputs (given here or through protect_input) is not
// written: a warning says so.
class DumpFolder : public Diagnostics {
public:
    DumpFolder(std::string folder, Reporter& reporter, std::vector<std::string> inputs = {});

    void doubles(const std::string& name, const double* data, const std::vector<int>& sizes) override;
    // Written as the volumes come: the file appears whole with the last one.
    void doubles_volume(const std::string& name, const double* volume, int v, const std::vector<int>& sizes) override;
    void matrix_text(const std::string& name, const double* data, const std::vector<int>& sizes, bool append) override;
    void log(const std::string& line) override;
    void protect_input(const std::string& path) override;

    const std::string& folder() const { return folder_; }
    // Where a dump of this name goes: the bare name in ".", else folder/name.
    std::string path_of(const std::string& name) const;

private:
    void prepare_folder();
    void warn_if_failed(const Status& written);
    // True, after a warning, when the dump would replace an input.
    bool replaces_input(const std::string& name);

    std::string folder_;
    Reporter& reporter_;
    std::map<std::string, std::unique_ptr<AtomicFile>> open_;  // dumps handed over a volume at a time
    std::vector<std::string> inputs_;
};

}  // namespace fieldmend
