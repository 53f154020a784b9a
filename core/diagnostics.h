#pragma once
// Diagnostics on request: the intermediate arrays and the running log that a
// physicist may want to inspect. The routines hand them to a sink; the window's
// sink writes the dump files into the working folder, the CLI's only into the
// folder given with --dumps, and the default sink drops them.

#include <map>
#include <string>
#include <vector>

namespace fieldmend {

class Diagnostics {
public:
    virtual ~Diagnostics() = default;
    // An array of doubles with its sizes, first fastest (a binary dump).
    virtual void doubles(const std::string& name, const double* data, const std::vector<int>& sizes) = 0;
    // A table as text: sizes[0] values a line, the product of the rest lines.
    virtual void matrix_text(const std::string& name, const double* data, const std::vector<int>& sizes,
                             bool append) = 0;
    // The same dump handed over a volume at a time, volumes in order: `volume` is volume v of
    // sizes[3] (one without a fourth size), each the product of the first three sizes. The
    // default gathers the volumes and hands the whole to doubles() with the last.
    virtual void doubles_volume(const std::string& name, const double* volume, int v, const std::vector<int>& sizes);
    // One line appended to the running log ("log.txt").
    virtual void log(const std::string& line) = 0;
    // A file the run reads: a sink that writes files never replaces it with a dump.
    virtual void protect_input(const std::string& path) { (void)path; }
    // False for a sink that drops the arrays: a run may then never hold what it would hand over.
    virtual bool wants_arrays() const { return true; }

private:
    std::map<std::string, std::vector<double>> gathering_;
};

// Drops every diagnostic.
class NoDiagnostics : public Diagnostics {
public:
    void doubles(const std::string&, const double*, const std::vector<int>&) override {}
    void matrix_text(const std::string&, const double*, const std::vector<int>&, bool) override {}
    void log(const std::string&) override {}
    void doubles_volume(const std::string&, const double*, int, const std::vector<int>&) override {}
    bool wants_arrays() const override { return false; }
};

// The process-wide sink that drops everything.
Diagnostics& no_diagnostics();

}  // namespace fieldmend
