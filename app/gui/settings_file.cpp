#include "app/gui/settings_file.h"

#include "formats/atomic_file.h"
#include "formats/input_file.h"
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>

namespace {

// A read position with the two conditions of a text stream: the end has been
// hit, and a read has failed (after which every read yields nothing).
class SettingsReader {
public:
    explicit SettingsReader(const std::string& text) : text_(text) {}

    // Moves past the next "="; false when the end of the text comes first.
    // A failed reader reads nothing, so nothing stops it either.
    bool skipPastEquals() {
        if (atEnd_) return false;
        if (failed_) return true;
        const std::size_t equals = text_.find('=', pos_);
        if (equals == std::string::npos) {
            pos_ = text_.size();
            atEnd_ = true;
            return false;
        }
        pos_ = equals + 1;
        return true;
    }

    // A decimal real number after optional white space; nothing when none is there.
    std::optional<double> readNumber() {
        if (failed_) return std::nullopt;
        while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
        const std::size_t start = pos_;
        std::size_t end = start;
        if (end < text_.size() && (text_[end] == '+' || text_[end] == '-')) ++end;
        const std::size_t mantissa = end;
        while (end < text_.size() && std::isdigit(static_cast<unsigned char>(text_[end]))) ++end;
        std::size_t digits = end - mantissa;
        if (end < text_.size() && text_[end] == '.') {
            const std::size_t fraction = ++end;
            while (end < text_.size() && std::isdigit(static_cast<unsigned char>(text_[end]))) ++end;
            digits += end - fraction;
        }
        if (digits > 0 && end < text_.size() && (text_[end] == 'e' || text_[end] == 'E')) {
            std::size_t exponent = end + 1;
            if (exponent < text_.size() && (text_[exponent] == '+' || text_[exponent] == '-')) ++exponent;
            const std::size_t exponentDigits = exponent;
            while (exponent < text_.size() && std::isdigit(static_cast<unsigned char>(text_[exponent]))) ++exponent;
            if (exponent > exponentDigits) end = exponent;
        }
        if (end >= text_.size()) atEnd_ = true;
        if (digits == 0) {
            failed_ = true;
            return std::nullopt;
        }
        pos_ = end;
        return std::strtod(text_.substr(start, end - start).c_str(), nullptr);
    }

    // Text up to the next "#" (consumed, not kept), at most the limit of characters.
    std::string readText() {
        closedByHash_ = false;
        if (failed_) return {};
        std::string value;
        while (pos_ < text_.size() && text_[pos_] != '#' && value.size() < settings_text_limit) value += text_[pos_++];
        if (pos_ >= text_.size()) {
            atEnd_ = true;
            if (value.empty()) failed_ = true;  // nothing at all was there to read
        } else if (text_[pos_] == '#') {
            ++pos_;
            closedByHash_ = true;
        } else {
            failed_ = true;  // the limit was reached before the "#"
        }
        return value;
    }

    bool failed() const { return failed_; }
    std::size_t position() const { return pos_; }
    bool closedByHash() const { return closedByHash_; }  // the last text read ended at its "#"

private:
    const std::string& text_;
    std::size_t pos_ = 0;
    bool atEnd_ = false;
    bool failed_ = false;
    bool closedByHash_ = false;
};

// The six values, and where the text after them begins.
struct SixValues {
    SettingsValues values;
    bool whole = false;   // all six read, none of them cut or unreadable: entries may follow
    std::size_t end = 0;  // just past the sixth value (its "#", or the end of the text)
    bool closed = false;  // the sixth value ended at a "#"
};

SixValues read_six(const std::string& text) {
    SixValues six;
    SettingsValues& values = six.values;
    SettingsReader reader(text);
    if (!reader.skipPastEquals()) return six;
    if (const auto time = reader.readNumber()) values.acquisitionTime = *time;
    if (!reader.skipPastEquals()) return six;
    values.lastDirectory = reader.readText();
    std::optional<std::string>* const paths[] = {&values.dtiPath, &values.b0MapPath, &values.calibrationPath,
                                                 &values.fieldMapPath};
    bool failedBefore = false;
    for (std::optional<std::string>* path : paths) {
        if (!reader.skipPastEquals()) return six;
        failedBefore = reader.failed();
        *path = reader.readText();
    }
    values.fieldMapMode = true;
    six.end = reader.position();
    six.closed = reader.closedByHash();
    // A last value that ran to the end of the text (even an empty one) is whole; one cut at the limit is not.
    six.whole = !failedBefore && (six.closed || six.end == text.size());
    return six;
}

bool is_blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string trimmed(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && is_blank(text[begin])) ++begin;
    while (end > begin && is_blank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

bool same_name(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// One "NAME = VALUE #" after the six values. The name is what stands on the line before its "=",
// so that words on the lines above it stay a comment; the value ends at its "#" or its line's end.
struct Entry {
    std::size_t begin = 0;  // where its name's line (or the text after the previous entry) begins
    std::size_t end = 0;    // past its "#", or at its line's end
    std::string name;
    std::string value;
};

std::vector<Entry> entries_of(const std::string& tail) {
    std::vector<Entry> entries;
    std::size_t pos = 0;
    for (std::size_t equals = tail.find('=', pos); equals != std::string::npos; equals = tail.find('=', pos)) {
        Entry entry;
        entry.begin = pos;
        for (std::size_t i = equals; i > pos; --i)
            if (tail[i - 1] == '\n') {
                entry.begin = i;
                break;
            }
        entry.name = trimmed(tail.substr(entry.begin, equals - entry.begin));
        const std::size_t stop = tail.find_first_of("#\n", equals + 1);
        const std::size_t valueEnd = stop == std::string::npos ? tail.size() : stop;
        entry.value = trimmed(tail.substr(equals + 1, valueEnd - equals - 1));
        entry.end = stop != std::string::npos && tail[stop] == '#' ? stop + 1 : valueEnd;
        pos = entry.end;
        entries.push_back(std::move(entry));
    }
    return entries;
}

void apply_entry(SettingsValues& values, const Entry& entry) {
    if (same_name(entry.name, settings_scale_name)) {
        std::string number = entry.value;
        if (!number.empty() && number.back() == '%') number.pop_back();
        if (number == "100" || number == "150" || number == "200") {
            values.scale = std::atoi(number.c_str());
            return;
        }
    } else if (same_name(entry.name, settings_diagnostics_name)) {
        if (same_name(entry.value, "yes") || same_name(entry.value, "no")) {
            values.writeDiagnostics = same_name(entry.value, "yes");
            return;
        }
    } else if (same_name(entry.name, settings_page_name)) {
        if (same_name(entry.value, "Correct") || same_name(entry.value, "Calibrate")) {
            values.page = same_name(entry.value, "Correct") ? "Correct" : "Calibrate";
            return;
        }
    } else if (same_name(entry.name, settings_use_calibration_name)) {
        if (same_name(entry.value, "yes") || same_name(entry.value, "no")) {
            values.useCalibration = same_name(entry.value, "yes");
            return;
        }
    } else {
        return;  // not a name the window knows: ignored, as any text after the six values always was
    }
    values.ignoredEntries.push_back(entry.name + " = " + entry.value);
}

}  // namespace

SettingsValues parse_settings(const std::string& text) {
    SixValues six = read_six(text);
    if (six.whole)
        for (const Entry& entry : entries_of(text.substr(six.end))) apply_entry(six.values, entry);
    return six.values;
}

std::optional<std::string> set_settings_entry(const std::string& text, const std::string& name,
                                              const std::string& value) {
    const SixValues six = read_six(text);
    if (!six.whole) return std::nullopt;
    const std::string tail = text.substr(six.end);
    const std::string eol = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
    const std::string line = name + " = " + value + " #";
    // A last value that ran to the end of the file is closed where it ended, so that it stays itself.
    std::string out = text.substr(0, six.end) + (six.closed ? "" : "#");
    std::size_t at = 0;
    bool placed = false;
    for (const Entry& entry : entries_of(tail)) {
        if (!same_name(entry.name, name)) continue;
        out += tail.substr(at, entry.begin - at);
        at = entry.end;
        if (!placed) {
            out += line;
            placed = true;
            continue;
        }
        // A repeated entry goes, with its line's end.
        if (tail.compare(at, 2, "\r\n") == 0)
            at += 2;
        else if (at < tail.size() && tail[at] == '\n')
            ++at;
    }
    out += tail.substr(at);
    if (!placed) {
        if (out.back() != '\n') out += eol;
        out += line + eol;
    }
    return out;
}

SettingsValues read_settings_file(const std::string& path) {
    // Missing, refused at the door (a folder, a FIFO) or too large: the window starts with its defaults.
    auto text = fieldmend::read_text_file(path, "ERROR: Settings file, " + path + ", cannot be opened!");
    if (!text) return SettingsValues{};
    return parse_settings(*text);
}

fieldmend::Result<KeptSetting> keep_settings_entry(const std::string& path, const std::string& name,
                                                   const std::string& value) {
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return KeptSetting::no_file;
    auto text = fieldmend::read_text_file(path, "Settings file, " + path + ", cannot be read");
    if (!text) return text.error();
    const auto updated = set_settings_entry(*text, name, value);
    if (!updated) return KeptSetting::too_few_values;
    if (*updated == *text) return KeptSetting::already_so;
    if (fieldmend::Status s = fieldmend::write_file_atomically(path, updated->data(), updated->size(),
                                                               "Settings file, " + path + ", cannot be replaced",
                                                               "Settings file, " + path + ", cannot be written");
        !s)
        return s.error();
    return KeptSetting::written;
}
