/*
 * Turns JSON files into host options, or into the login settings of one target, and reports a bad
 * value as FILE:LINE: KEY: why. Each loader reads the file whole, parses it into a CDocument and
 * walks the parsed tree, handing the key path of each value down so that a failure can be traced
 * back to its line. Plain options go through ApplyOption, while CHAP credentials and allow lists
 * are read here. A file that carries secrets must be private before their values are taken over.
 * LoadChapFile looks its targets up in the options, so it has to run after the targets were added.
 * The loaders write into the caller's options as they go, so a CConfigError can leave them partly
 * changed.
 */
#include "HostConfig.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace iscsihost {
namespace {

using nlohmann::json;

// Options that name files or targets, which a configuration file cannot hold.
const char* const kCommandLineOnly[] = {"config", "chap-file", "target", "lun", "help"};

// The content and the permission bits travel together, because whether the mode matters is known
// only after the text has been parsed.
struct SFile {
    std::string text;
    mode_t mode = 0;
};

// Reads until read() returns 0 instead of relying on the size from fstat, so a file that grows or
// shrinks meanwhile still gives what was there. An empty file gives an empty text, which then
// fails as JSON.
SFile ReadFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw CConfigError(path + ": cannot open: " + std::strerror(errno));
    }
    SFile file;
    struct stat status {};
    // Asked of the open descriptor and not of the path, so the mode belongs to the very file that
    // is read, even if the path is replaced in between. A directory can be opened read-only, so it
    // is turned away here and not by open().
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        throw CConfigError(path + ": not a regular file");
    }
    file.mode = status.st_mode;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n > 0) {
            file.text.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            // End of file. An interrupted read (EINTR) matches no branch and simply goes round the
            // loop again.
            break;
        } else if (errno != EINTR) {
            // Saved first, since close() may overwrite errno before the message is built.
            const int error = errno;
            ::close(fd);
            throw CConfigError(path + ": cannot read: " + std::strerror(error));
        }
    }
    ::close(fd);
    return file;
}

// The line on which each value of a JSON text starts, by its path ("targets[0].chap.secret"),
// so that errors found after parsing can name their line. Assumes text that has parsed.
std::map<std::string, int> LinesOfPaths(const std::string& text) {
    // One open object or array. The path is the container's own, and a comma advances the index,
    // so the third element of "targets" is found as "targets[2]".
    struct SFrame {
        bool object;
        std::string path;
        std::size_t index = 0;
        bool awaitKey = true;    // object: the next string is a key
        bool awaitValue = true;  // array: the next token starts an element
    };
    std::map<std::string, int> lines;
    std::vector<SFrame> stack;
    std::string pending;  // the path of the value about to start
    int line = 1;
    auto valueStarts = [&]() -> std::string {
        if (stack.empty()) {
            return "";
        }
        SFrame& top = stack.back();
        if (!top.object && top.awaitValue) {
            top.awaitValue = false;
            pending = top.path + "[" + std::to_string(top.index) + "]";
            lines.emplace(pending, line);
        }
        return pending;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n') {
            ++line;
        } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
            // Stops just before the newline, so that the main loop still counts it.
            while (i + 1 < text.size() && text[i + 1] != '\n') {
                ++i;
            }
        } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
            // Starts behind the opening two characters, so the star of the opener cannot also
            // close the comment. Newlines are counted here because the main loop does not see
            // them, and the last step moves onto the closing slash.
            for (i += 2; i + 1 < text.size() && !(text[i] == '*' && text[i + 1] == '/'); ++i) {
                line += text[i] == '\n' ? 1 : 0;
            }
            ++i;
        } else if (c == '"') {
            std::string value;
            // Consumes the whole string, so braces, commas and slashes inside it are not taken for
            // structure. The character after a backslash is taken as it is, so an escaped quote
            // does not end the string. Lines need no counting: valid JSON has no raw newline in a
            // string.
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                if (text[i] == '\\' && i + 1 < text.size()) {
                    ++i;
                }
                value.push_back(text[i]);
            }
            // In an object, strings alternate between key and value: a key clears awaitKey, and
            // the next comma sets it again. A string in an array or after a key is a value.
            if (!stack.empty() && stack.back().object && stack.back().awaitKey) {
                SFrame& top = stack.back();
                top.awaitKey = false;
                pending = top.path.empty() ? value : top.path + "." + value;
                lines.emplace(pending, line);
            } else {
                valueStarts();
            }
        } else if (c == '{' || c == '[') {
            // The path must be fetched before the push, as valueStarts works on the enclosing
            // container, now on top of the stack.
            const std::string path = valueStarts();
            stack.push_back(SFrame{c == '{', path});
        } else if (c == '}' || c == ']') {
            if (!stack.empty()) {
                stack.pop_back();
            }
        } else if (c == ',') {
            if (!stack.empty()) {
                // Both flags are set whatever the container is; an object uses awaitKey alone, an
                // array awaitValue and the index.
                SFrame& top = stack.back();
                top.awaitKey = true;
                top.awaitValue = true;
                ++top.index;
            }
        } else if (c != ':' && c != ' ' && c != '\t' && c != '\r') {
            // Numbers, true, false and null arrive here one character at a time. The first one
            // enters the element and clears awaitValue, so the rest change nothing.
            valueStarts();
        }
    }
    return lines;
}

// One file being read: its name, its parsed value and where each path starts.
class CDocument {
public:
    // Keeps the mode, the parsed tree and the line table, but not the text, so a temporary SFile
    // may be passed.
    CDocument(const std::string& path, const SFile& file) : m_Path(path), m_Mode(file.mode) {
        try {
            // The arguments mean no callback, exceptions on errors, and comments allowed;
            // LinesOfPaths skips the same two kinds of comment to stay in step.
            m_Root = json::parse(file.text, nullptr, true, true);
        } catch (const json::parse_error& e) {
            // The byte offset of the error, as a line.
            std::size_t end = std::min<std::size_t>(e.byte, file.text.size());
            int line = 1;
            for (std::size_t i = 0; i < end; ++i) {
                line += file.text[i] == '\n' ? 1 : 0;
            }
            throw CConfigError(m_Path + ":" + std::to_string(line) +
                               ": not valid JSON: " + Reason(e.what()));
        }
        // Only after a successful parse, since the scan does not check the syntax itself.
        m_Lines = LinesOfPaths(file.text);
    }

    const json& Root() const { return m_Root; }

    // Does not return, so the checks that call it need no else branch and may use the value right
    // after.
    [[noreturn]] void Fail(const std::string& key, const std::string& why) const {
        throw CConfigError(Where(key) + ": " + why);
    }

    // "FILE:LINE: KEY" for the value at key.
    std::string Where(const std::string& key) const {
        // The path itself, or the nearest enclosing one that has a line.
        std::string probe = key;
        int line = 1;
        for (;;) {
            const auto it = m_Lines.find(probe);
            if (it != m_Lines.end()) {
                line = it->second;
                break;
            }
            const auto cut = probe.find_last_of(".[");
            if (cut == std::string::npos) {
                break;
            }
            probe.erase(cut);
        }
        return m_Path + ":" + std::to_string(line) + ": " +
               (key.empty() ? std::string("top level") : key);
    }

    // Returns the reference it was given, so a check can be written around the value in place; the
    // reference lives as long as the document's tree.
    const json& Object(const json& value, const std::string& key) const {
        if (!value.is_object()) {
            Fail(key, "expected an object");
        }
        return value;
    }
    const json& Array(const json& value, const std::string& key) const {
        if (!value.is_array()) {
            Fail(key, "expected an array");
        }
        return value;
    }
    std::string String(const json& value, const std::string& key) const {
        if (!value.is_string()) {
            Fail(key, "expected a string");
        }
        return value.get<std::string>();
    }
    // The value of a command-line option: a string, or a whole number written as one.
    std::string OptionValue(const json& value, const std::string& key) const {
        // The parser stores whole numbers without a minus sign as unsigned, so 3260 becomes
        // "3260". A value of -1, 1.5 or true is neither unsigned nor a string and is refused.
        if (value.is_number_unsigned()) {
            return std::to_string(value.get<std::uint64_t>());
        }
        if (!value.is_string()) {
            Fail(key, "expected a string or a whole number");
        }
        return value.get<std::string>();
    }
    // Expects an object. Refusing unknown keys means that a misspelt one stops the load instead of
    // being silently ignored.
    void OnlyKeys(const json& object,
                  const std::string& key,
                  std::initializer_list<const char*> allowed) const {
        for (auto it = object.begin(); it != object.end(); ++it) {
            bool known = false;
            for (const char* name : allowed) {
                known = known || it.key() == name;
            }
            if (!known) {
                Fail(Join(key, it.key()), "unknown key");
            }
        }
    }

    // Join and Index must spell paths exactly as LinesOfPaths does, or Where finds no entry and
    // falls back to an outer line. Keys that contain dots work too, because the full path is
    // looked up before anything is cut off.
    static std::string Join(const std::string& parent, const std::string& key) {
        return parent.empty() ? key : parent + "." + key;
    }
    static std::string Index(const std::string& parent, std::size_t index) {
        return parent + "[" + std::to_string(index) + "]";
    }

    // Refuses the file when it holds secrets that others could read or change.
    void RequirePrivate() const {
        // Any single permission bit of group or others is enough: 0640 leaves 040 and is refused,
        // 0600 leaves 0 and passes.
        if ((m_Mode & (S_IRWXG | S_IRWXO)) != 0) {
            char mode[8];
            // The file type bits are masked off, so at most four octal digits remain and fit the
            // buffer with their terminator.
            std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(m_Mode & 07777));
            throw CConfigError(m_Path +
                               ": holds CHAP secrets but group or others may access it "
                               "(mode " +
                               mode + "); make it private, e.g. chmod 600 " + m_Path);
        }
    }

private:
    // nlohmann's text without its "[json.exception.parse_error.101] parse error at ..." prefix
    // and without the text it last read, which may be part of a secret.
    static std::string Reason(const std::string& what) {
        // The first colon followed by a space ends the library's position prefix; the position is
        // dropped because the caller gives its own line.
        const auto colon = what.find(": ");
        std::string reason = colon == std::string::npos ? what : what.substr(colon + 2);
        const auto lastRead = reason.find("; last read: ");
        if (lastRead != std::string::npos) {
            // Cuts out the middle: "unexpected string literal; last read: '...'; expected '}'"
            // becomes "unexpected string literal; expected '}'". Without an expected part after
            // it, everything from "last read" on goes.
            const auto expected = reason.rfind("; expected ");
            reason = reason.substr(0, lastRead) +
                     (expected != std::string::npos && expected > lastRead ? reason.substr(expected)
                                                                           : std::string());
        }
        return reason;
    }

    const std::string m_Path;
    const mode_t m_Mode;
    json m_Root;
    // Where values start, by path; lookups that miss are settled by Where.
    std::map<std::string, int> m_Lines;
};

// An option row applied with a value from a file; its "bad argument ..." text becomes the why.
void Apply(const CDocument& document,
           SHostOptions& options,
           const std::string& option,
           const std::string& value,
           const std::string& key) {
    // Translates CArgumentError into CConfigError with file, line and key. The prefix is rebuilt
    // from the option and value and removed only on an exact match; otherwise the whole text is
    // kept.
    try {
        ApplyOption(options, option, value);
    } catch (const CArgumentError& e) {
        const std::string prefix = "bad argument --" + option + " " + value + ": ";
        const std::string what = e.what();
        document.Fail(
            key, what.compare(0, prefix.size(), prefix) == 0 ? what.substr(prefix.size()) : what);
    }
}

// Tests only that a secret's key is present, whatever its value, and accepts any JSON type,
// because it runs before ReadChap has checked the shape. User names alone do not count as secrets.
bool HasSecret(const json& chap) {
    return chap.is_object() && (chap.contains("secret") || chap.contains("target-secret"));
}

// Returns only settings that are enabled and that CheckChapSettings accepts; anything else fails.
// Fields that are absent keep the defaults of SChapSettings.
iscsilib::target::SChapSettings ReadChap(const CDocument& document,
                                         const json& value,
                                         const std::string& key) {
    document.Object(value, key);
    document.OnlyKeys(value, key, {"user", "secret", "target-user", "target-secret"});
    iscsilib::target::SChapSettings chap;
    auto field = [&](const char* name, std::string& out) {
        if (value.contains(name)) {
            out = document.String(value.at(name), CDocument::Join(key, name));
        }
    };
    field("user", chap.initiatorUser);
    field("secret", chap.initiatorSecret);
    field("target-user", chap.targetUser);
    field("target-secret", chap.targetSecret);
    // Comes before the library's check, so that a secret that does not enable CHAP is reported at
    // the user key.
    if (!chap.IsEnabled() && !chap.initiatorSecret.empty()) {
        document.Fail(CDocument::Join(key, "user"), "missing");
    }
    try {
        iscsilib::target::CheckChapSettings(chap);
    } catch (const std::exception& e) {
        document.Fail(key, e.what());
    }
    // Catches an object such as {}, which would otherwise read as CHAP being configured while
    // leaving it off.
    if (!chap.IsEnabled()) {
        document.Fail(key, "no user and secret");
    }
    return chap;
}

// Both lists are optional, but together they must give at least one entry.
iscsilib::target::CInitiatorAccessList ReadAllow(const CDocument& document,
                                                 const json& value,
                                                 const std::string& key) {
    document.Object(value, key);
    document.OnlyKeys(value, key, {"initiators", "addresses"});
    iscsilib::target::CInitiatorAccessList list;
    auto each = [&](const char* name, auto add) {
        if (!value.contains(name)) {
            return;
        }
        const std::string arrayKey = CDocument::Join(key, name);
        const json& items = document.Array(value.at(name), arrayKey);
        for (std::size_t i = 0; i < items.size(); ++i) {
            const std::string itemKey = CDocument::Index(arrayKey, i);
            const std::string text = document.String(items[i], itemKey);
            // Only the library's parsing is inside the try, so its complaint is reported against
            // the one element, such as "allow.addresses[1]".
            try {
                add(text);
            } catch (const std::exception& e) {
                document.Fail(itemKey, e.what());
            }
        }
    };
    each("initiators", [&list](const std::string& text) { list.AllowName(text); });
    each("addresses", [&list](const std::string& text) { list.AllowAddress(text); });
    if (list.IsEmpty()) {
        document.Fail(key, "no initiators and no addresses: nobody could log in");
    }
    return list;
}

// Works in a fixed order, whatever the order in the file: the name first, because the "target"
// option makes the entry that the lun options and the settings below are then attached to as the
// last one.
void ReadTarget(const CDocument& document,
                const json& value,
                const std::string& key,
                SHostOptions& options) {
    document.Object(value, key);
    document.OnlyKeys(value, key, {"name", "luns", "chap", "allow"});
    if (!value.contains("name")) {
        document.Fail(key, "no \"name\"");
    }
    const std::string nameKey = CDocument::Join(key, "name");
    Apply(document, options, "target", document.String(value.at("name"), nameKey), nameKey);
    if (value.contains("luns")) {
        const std::string lunsKey = CDocument::Join(key, "luns");
        const json& luns = document.Array(value.at("luns"), lunsKey);
        for (std::size_t i = 0; i < luns.size(); ++i) {
            const std::string lunKey = CDocument::Index(lunsKey, i);
            Apply(document, options, "lun", document.String(luns[i], lunKey), lunKey);
            // Errors found when the unit is opened name the line too.
            options.targets.back().luns.back().where = document.Where(lunKey);
        }
    }
    // Taken after the last option has been applied, and all that follows goes to this same target.
    STargetSpec& target = options.targets.back();
    target.fromConfig = true;
    target.where = document.Where(nameKey);
    if (value.contains("chap")) {
        target.chap = ReadChap(document, value.at("chap"), CDocument::Join(key, "chap"));
    }
    if (value.contains("allow")) {
        target.access = ReadAllow(document, value.at("allow"), CDocument::Join(key, "allow"));
    }
}

}  // namespace

// Goes over the top-level keys twice, first looking for secrets and then applying. The JSON object
// iterates its keys in sorted order, so options take effect alphabetically and not as written in
// the file.
void LoadConfigFile(const std::string& path, SHostOptions& options) {
    const CDocument document(path, ReadFile(path));
    const json& root = document.Object(document.Root(), "");
    bool secrets = false;
    for (auto it = root.begin(); it != root.end(); ++it) {
        const std::string& key = it.key();
        if (key == "targets") {
            const json& targets = document.Array(it.value(), key);
            for (std::size_t i = 0; i < targets.size(); ++i) {
                // The type is tested before the key is looked up, as at() throws on a value that
                // is not an object; a wrong shape is left for the second pass to report with its
                // key.
                secrets = secrets || (targets[i].is_object() && targets[i].contains("chap") &&
                                      HasSecret(targets[i].at("chap")));
            }
        } else if (key == "discovery") {
            secrets = secrets || (it.value().is_object() && it.value().contains("chap") &&
                                  HasSecret(it.value().at("chap")));
        }
    }
    // Checked before anything else is looked at, so a readable file is refused whatever else
    // is wrong with it.
    if (secrets) {
        document.RequirePrivate();
    }
    for (auto it = root.begin(); it != root.end(); ++it) {
        const std::string& key = it.key();
        if (key == "targets") {
            const json& targets = document.Array(it.value(), key);
            for (std::size_t i = 0; i < targets.size(); ++i) {
                ReadTarget(document, targets[i], CDocument::Index(key, i), options);
            }
        } else if (key == "discovery") {
            document.Object(it.value(), key);
            document.OnlyKeys(it.value(), key, {"chap"});
            if (it.value().contains("chap")) {
                options.server.discoveryChap =
                    ReadChap(document, it.value().at("chap"), CDocument::Join(key, "chap"));
            }
        } else if (std::find(std::begin(kCommandLineOnly), std::end(kCommandLineOnly), key) ==
                       std::end(kCommandLineOnly) &&
                   IsValueOption(key)) {
            // An array stands for an option given several times: ["a", "b"] applies it twice, in
            // that order, and an empty array not at all.
            if (it.value().is_array()) {
                for (std::size_t i = 0; i < it.value().size(); ++i) {
                    const std::string itemKey = CDocument::Index(key, i);
                    Apply(document, options, key, document.OptionValue(it.value()[i], itemKey),
                          itemKey);
                }
            } else {
                Apply(document, options, key, document.OptionValue(it.value(), key), key);
            }
        } else {
            // Also reached by the command-line-only names, so a top-level "target" or "lun" is
            // refused here.
            document.Fail(key, "unknown key");
        }
    }
}

// Tells three cases apart for each key: absent leaves its flag false, null sets the flag with
// default settings, and an object sets the flag with what it holds. The caller must look at the
// flags before the values.
STargetAuth LoadAuthFile(const std::string& path) {
    const CDocument document(path, ReadFile(path));
    const json& root = document.Object(document.Root(), "");
    document.OnlyKeys(root, "", {"chap", "allow"});
    STargetAuth auth;
    if (root.contains("chap")) {
        auth.setChap = true;
        if (!root.at("chap").is_null()) {
            // Privacy is required only when there is a secret, so a file with just an allow list
            // may be readable by others.
            if (HasSecret(root.at("chap"))) {
                document.RequirePrivate();
            }
            auth.chap = ReadChap(document, root.at("chap"), "chap");
        }
    }
    if (root.contains("allow")) {
        auth.setAccess = true;
        if (!root.at("allow").is_null()) {
            auth.access = ReadAllow(document, root.at("allow"), "allow");
        }
    }
    return auth;
}

// Adds credentials to what the options already hold and does not replace any: a second set for
// discovery or for a target is an error.
void LoadChapFile(const std::string& path, SHostOptions& options) {
    const CDocument document(path, ReadFile(path));
    // Unconditional, unlike in the other loaders, and ahead of the checks on the content.
    document.RequirePrivate();
    const json& root = document.Object(document.Root(), "");
    document.OnlyKeys(root, "", {"discovery", "targets"});
    if (root.contains("discovery")) {
        if (options.server.discoveryChap.IsEnabled()) {
            document.Fail("discovery", "discovery already has CHAP credentials");
        }
        options.server.discoveryChap = ReadChap(document, root.at("discovery"), "discovery");
    }
    if (root.contains("targets")) {
        // An object from target name to credentials here, not an array as in the configuration
        // file.
        const json& targets = document.Object(root.at("targets"), "targets");
        for (auto it = targets.begin(); it != targets.end(); ++it) {
            const std::string key = CDocument::Join("targets", it.key());
            auto target =
                std::find_if(options.targets.begin(), options.targets.end(),
                             [&it](const STargetSpec& spec) { return spec.name == it.key(); });
            if (target == options.targets.end()) {
                document.Fail(key, "no such target");
            }
            if (target->chap.IsEnabled()) {
                document.Fail(key, "the target already has CHAP credentials");
            }
            target->chap = ReadChap(document, it.value(), key);
        }
    }
}

}  // namespace iscsihost
