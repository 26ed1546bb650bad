// The JSON reader against nlohmann's SAX parser. On texts where the reading
// rules and nlohmann's agree (no NUL, no byte order mark, valid UTF-8, no
// \u escape of a surrogate) both accept the same texts with the same events.
// On any text, the shallow reading accepts exactly what the full one does.
#include "fuzz_check.h"
#include "base/json.h"
#include "base/text.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

using namespace companion;

namespace {

// Both readers' events as one text: s"..." strings, k"..." keys, numbers
// by their double value, { } [ ] and the literals.
struct Events {
    std::string text;
    bool add(std::string_view event) {
        text += event;
        text += ' ';
        return true;
    }
    bool number(double value) { return add(fmt::format("{}", value)); }
};

class OurEvents final : public JsonHandler {
public:
    Events events;
    bool null() override { return events.add("null"); }
    bool boolean(bool value) override { return events.add(value ? "true" : "false"); }
    bool number(double value) override { return events.number(value); }
    bool string(std::string_view value) override { return events.add("s\"" + std::string(value) + "\""); }
    bool key(std::string_view name) override { return events.add("k\"" + std::string(name) + "\""); }
    bool startObject() override { return events.add("{"); }
    bool endObject() override { return events.add("}"); }
    bool startArray() override { return events.add("["); }
    bool endArray() override { return events.add("]"); }
};

class TheirEvents final : public nlohmann::json_sax<nlohmann::json> {
public:
    Events events;
    bool null() override { return events.add("null"); }
    bool boolean(bool value) override { return events.add(value ? "true" : "false"); }
    bool number_integer(number_integer_t value) override { return events.number(static_cast<double>(value)); }
    bool number_unsigned(number_unsigned_t value) override {
        return events.number(static_cast<double>(value));
    }
    bool number_float(number_float_t value, const string_t&) override { return events.number(value); }
    bool string(string_t& value) override { return events.add("s\"" + value + "\""); }
    bool binary(binary_t&) override { return false; }
    bool key(string_t& name) override { return events.add("k\"" + name + "\""); }
    bool start_object(std::size_t) override { return events.add("{"); }
    bool end_object() override { return events.add("}"); }
    bool start_array(std::size_t) override { return events.add("["); }
    bool end_array() override { return events.add("]"); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }
};

bool rulesAgree(std::string_view text) {
    if (text.find('\0') != std::string_view::npos || text.substr(0, 3) == "\xEF\xBB\xBF" ||
        !isValidUtf8(text))
        return false;
    for (std::size_t i = 0; (i = text.find("\\u", i)) != std::string_view::npos; i += 2)
        if (i + 2 < text.size() && (text[i + 2] == 'd' || text[i + 2] == 'D')) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    OurEvents ours;
    const bool accepted = readJson(text, ours, JsonReadRules{});
    if (rulesAgree(text)) {
        TheirEvents theirs;
        const bool theyAccept = nlohmann::json::sax_parse(text.begin(), text.end(), &theirs,
                                                          nlohmann::json::input_format_t::json, true);
        FUZZ_CHECK(accepted == theyAccept);
        if (accepted) FUZZ_CHECK(ours.events.text == theirs.events.text);
    }

    JsonReadRules shallow;
    shallow.shallow = true;
    OurEvents skimmed;
    FUZZ_CHECK(readJson(text, skimmed, shallow) == accepted);
    return 0;
}
