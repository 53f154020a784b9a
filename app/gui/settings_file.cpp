#include "app/gui/settings_file.h"

#include "formats/input_file.h"
#include <cctype>
#include <cstdlib>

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
        if (failed_) return {};
        std::string value;
        while (pos_ < text_.size() && text_[pos_] != '#' && value.size() < settings_text_limit) value += text_[pos_++];
        if (pos_ >= text_.size()) {
            atEnd_ = true;
            if (value.empty()) failed_ = true;  // nothing at all was there to read
        } else if (text_[pos_] == '#') {
            ++pos_;
        } else {
            failed_ = true;  // the limit was reached before the "#"
        }
        return value;
    }

private:
    const std::string& text_;
    std::size_t pos_ = 0;
    bool atEnd_ = false;
    bool failed_ = false;
};

}  // namespace

SettingsValues parse_settings(const std::string& text) {
    SettingsValues values;
    SettingsReader reader(text);
    if (!reader.skipPastEquals()) return values;
    if (const auto time = reader.readNumber()) values.acquisitionTime = *time;
    if (!reader.skipPastEquals()) return values;
    values.lastDirectory = reader.readText();
    for (std::optional<std::string>* path :
         {&values.dtiPath, &values.b0MapPath, &values.calibrationPath, &values.fieldMapPath}) {
        if (!reader.skipPastEquals()) return values;
        *path = reader.readText();
    }
    values.fieldMapMode = true;
    return values;
}

SettingsValues read_settings_file(const std::string& path) {
    // Missing, refused at the door (a folder, a FIFO) or too large: the window starts with its defaults.
    auto text = fieldmend::read_text_file(path, "ERROR: Settings file, " + path + ", cannot be opened!");
    if (!text) return SettingsValues{};
    return parse_settings(*text);
}
