/*
 * Turns outcomes, failures and notes into output and writes it to the right stream. A result or a
 * failure of the whole run becomes one compact JSON object or a human line, and human lines pass
 * through TerminalText before they are converted for the locale. The printing methods of Report
 * all end in Write, whose one mutex keeps the output of several threads from mixing.
 */
#include "lumoctl/report.h"

#include <json/writer.h>

#include "platform/text_conversion.h"
#include "updater_engine/headless_update.h"

namespace lumo::ctl {

namespace {

std::string Compact(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    // Without indentation the object stays on one line, as one object per line requires; the
    // callers add the line feed.
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, value);
}

Json::Value ErrorObject(const std::string& code, const std::string& message) {
    Json::Value error(Json::objectValue);
    error["code"] = code;
    error["message"] = message;
    return error;
}

}  // namespace

std::string TerminalText(const std::string& text) {
    std::string shown;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find_first_of("\n\t", start);
        // For the last piece `end` is npos, and substr cuts the huge count down to what is left.
        shown += updater::PrintableLine(text.substr(start, end - start));
        if (end == std::string::npos) return shown;
        shown.push_back(text[end]);
        start = end + 1;
    }
}

std::string ResultJson(const std::string& address, const Outcome& outcome) {
    Json::Value object = outcome.fields;
    // Set after the copy, so these members win over any of the same name in `fields`.
    object["schema"] = kJsonSchema;
    if (!address.empty()) object["device"] = address;
    object["ok"] = outcome.ok;
    if (!outcome.errorCode.empty()) object["error"] = ErrorObject(outcome.errorCode, outcome.text);
    return Compact(object);
}

std::string FailureJson(const std::string& code, const std::string& message) {
    Json::Value object(Json::objectValue);
    object["schema"] = kJsonSchema;
    object["ok"] = false;
    object["error"] = ErrorObject(code, message);
    return Compact(object);
}

void Report::Write(std::FILE* stream, const std::string& text) {
    std::lock_guard lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

void Report::Result(const std::string& address, const Outcome& outcome) {
    if (json_) {
        Write(results_, ResultJson(address, outcome) + "\n");
    } else {
        // Cleaned while still UTF-8: once converted, the locale's bytes could pass for broken
        // UTF-8 and become '?'.
        Write(results_, platform::Utf8ToAnsi(
                            TerminalText((address.empty() ? "" : address + ": ") + outcome.text)) +
                            "\n");
    }
}

void Report::RunFailure(const std::string& code, const std::string& message) {
    if (json_) {
        Write(results_, FailureJson(code, message) + "\n");
    } else {
        Write(stderr, platform::Utf8ToAnsi(TerminalText("lumoctl: " + message)) + "\n");
    }
}

void Report::Note(const std::string& text, bool verboseOnly) {
    if (verbosity_ == Verbosity::Quiet) return;
    if (verboseOnly && verbosity_ != Verbosity::Verbose) return;
    Write(stderr, platform::Utf8ToAnsi(TerminalText("lumoctl: " + text)) + "\n");
}

void Report::Progress(const std::string& text) {
    if (verbosity_ == Verbosity::Quiet) return;
    // Not cleaned here: TerminalText would turn the carriage return that redraws the bar into '?'.
    Write(stderr, text);
}

}  // namespace lumo::ctl
