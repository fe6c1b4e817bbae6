// varnelcrypt: the operator's tool. It reaches the cipher only through the library's exports,
// loaded at run time as any host loads them.
#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "arguments.h"
#include "commands.h"
#include "key_encoding.h"
#include "key_source.h"
#include "library.h"
#include "platform.h"
#include "safe_place.h"
#include "serve.h"
#include "text.h"

using namespace varnelcrypt;

namespace {

const char* const key_section =
    "\n"
    "The key (1 to 56 bytes) is never taken from the command line, where other users\n"
    "can read it. It comes from the first of:\n"
    "  --key-file FILE   the file's contents; a UTF-8 byte-order mark at its start and\n"
    "                    one line ending at its end (LF or CR LF) are not part of the key;\n"
    "                    it must be root's or yours, and writable by no one else, in a\n"
    "                    folder where no one else could have put it (see the README)\n"
    "  VARNELCRYPT_KEY_FILE  the name of such a file, when set and not empty\n"
    "  VARNELCRYPT_KEY   the key itself, when set and not empty\n"
    "  a prompt          when standard input is a terminal; typing is not shown\n"
    "A key is text: UTF-8, the same bytes on Linux and Windows (Windows reads arguments,\n"
    "environment and console as UTF-16). --key-encoding NAME turns it into a code page's\n"
    "bytes instead, for keys that host programs pass in their code page.\n";

const char* const new_key_section =
    "\n"
    "The new key comes from the first of: --new-key-file FILE (read as --key-file is),\n"
    "VARNELCRYPT_NEW_KEY when set and not empty, a prompt that asks twice.\n";

const char* const exit_section =
    "\n"
    "Exit status: 0 on success, 1 when the work failed (the message says why), 2 on bad\n"
    "usage or when no usable key was given.\n";

const char* const file_options =
    "  --                the words after it are file names, even one beginning with '-'\n"
    "                    (a word that names a file is never taken as an option)\n"
    "  -f, --force       replace an existing OUT (without it an existing OUT is refused)\n"
    "  -o, --output-dir DIR  many files: each FILE goes into DIR, named by the rule above\n"
    "  -r, --recursive   with --output-dir: each folder among the FILEs is walked, and the\n"
    "                    outputs of its files go into the same folders under DIR\n"
    "  -u, --update      with --output-dir: a FILE whose output is not older than it is\n"
    "                    skipped, an older output replaced (as cp -u does)\n"
    "  -q, --quiet       no progress on standard error\n"
    "      --progress    a progress bar even when the output goes to standard output\n"
    "      --key-file FILE        read the key from FILE\n"
    "      --key-encoding NAME    the key's bytes in code page NAME (default utf-8)\n"
    "  -h, --help        show this help\n";

const char* const walk_text =
    "A recursive walk follows no symbolic link (on Windows no link or junction) and\n"
    "reads no FIFO or device: each it meets is skipped, with a line that says so.\n";

// Whether a command needs the key, and how a prompt asks for it.
enum class key_need {
    none,
    once,  // reading: asked once
    twice, // writing: asked twice at a prompt, since a mistyped key loses the program
};

class session;
using handler = int (*)(session&);

struct command {
    const char* name;
    const char* synopsis;
    const char* help;
    std::vector<option_spec> options;
    key_need key;
    handler run;
    const char* key_prompt = nullptr; // null: the default, "Key (typing is not shown): "
};

// What a handler works with: its arguments, and the keys and the library, which are fetched
// only when first asked for (so that bad usage is told before a prompt).
class session {
public:
    session(const command& c, arguments a) : command_(c), args_(std::move(a)) {}

    const command& which() const { return command_; }
    const arguments& args() const { return args_; }

    // Null after reporting why (the exit status is then status()).
    const library* exports()
    {
        if (!library_loaded_) {
            std::string error;
            if (!load_library(library_, error)) {
                report(error);
                status_ = exit_failure;
                return nullptr;
            }
            library_loaded_ = true;
        }
        return &library_;
    }

    // The key; for rekey the old one.
    const secret* key(bool may_prompt)
    {
        if (key_.found) {
            return &key_.value;
        }
        key_options from = key_sources(args_.value("key-file"));
        from.confirm = command_.key == key_need::twice;
        from.may_prompt = may_prompt;
        if (command_.key_prompt != nullptr) {
            from.prompt = command_.key_prompt;
        }
        return fetch(from, key_);
    }

    // rekey's new key: asked twice at a prompt.
    const secret* new_key()
    {
        if (new_key_.found) {
            return &new_key_.value;
        }
        key_options from = key_sources(args_.value("new-key-file"));
        from.confirm = true;
        from.file_variable = nullptr;
        from.variable = "VARNELCRYPT_NEW_KEY";
        from.prompt = "New key (typing is not shown): ";
        from.again_prompt = "Same new key again: ";
        from.help = "give the new key with --new-key-file FILE, in the environment variable "
                    "VARNELCRYPT_NEW_KEY, or type it at the prompt when standard input is a "
                    "terminal";
        return fetch(from, new_key_);
    }

    int usage_error(const std::string& text)
    {
        report(std::string(command_.name) + ": " + text);
        std::fprintf(stderr, "Try 'varnelcrypt %s --help' for more information.\n", command_.name);
        status_ = exit_usage;
        return status_;
    }

    int status() const { return status_; }
    // The files the keys came from, once the keys were fetched.
    const std::optional<safe_place::file_id>& key_file() const { return key_.file; }
    const std::optional<safe_place::file_id>& new_key_file() const { return new_key_.file; }

private:
    struct fetched {
        secret value;
        std::optional<safe_place::file_id> file;
        bool found = false;
    };

    key_options key_sources(const std::optional<std::string>& key_file) const
    {
        key_options from;
        from.key_file = key_file.value_or("");
        if (const auto name = args_.value("key-encoding");
            name && *name != "utf-8" && *name != "UTF-8") {
            from.encoding = find_code_page(*name);
        }
        return from;
    }

    const secret* fetch(const key_options& from, fetched& into)
    {
        std::string error;
        switch (obtain_key(from, into.value, into.file, error)) {
        case key_status::found:
            into.found = true;
            return &into.value;
        case key_status::none_given:
            usage_error(error);
            return nullptr;
        case key_status::unusable:
            report(std::string(command_.name) + ": " + error);
            status_ = exit_usage;
            return nullptr;
        }
        return nullptr;
    }

    const command& command_;
    arguments args_;
    library library_;
    bool library_loaded_ = false;
    fetched key_;
    fetched new_key_;
    int status_ = exit_failure;
};

int usage_error(const std::string& text)
{
    report(text);
    std::fprintf(stderr, "Try 'varnelcrypt --help' for more information.\n");
    return exit_usage;
}

// The options that the commands on files share, checked before any file is touched.
bool file_work_options(session& s, work_options& options)
{
    const arguments& args = s.args();
    options.force = args.has("force");
    options.update = args.has("update");
    options.allow_empty = args.has("allow-empty");
    options.verbose = args.has("verbose");
    options.progress.quiet = args.has("quiet");
    options.progress.asked = args.has("progress");
    for (const char* option : {"key-file", "new-key-file"}) {
        if (args.value(option) && args.value(option)->empty()) {
            s.usage_error(std::string("--") + option + ": the file name is empty");
            return false;
        }
    }
    if (const auto name = args.value("key-encoding");
        name && *name != "utf-8" && *name != "UTF-8" && find_code_page(*name) == nullptr) {
        s.usage_error("--key-encoding: unknown encoding " + text::quoted(*name) +
                      "; known: " + code_page_names());
        return false;
    }
    return true;
}

// What a run of many files does with each.
enum class work_kind { encode, decode, rekey, check };

const char* verb_of(work_kind kind)
{
    switch (kind) {
    case work_kind::encode:
        return "encoding";
    case work_kind::decode:
        return "decoding";
    case work_kind::rekey:
        return "re-keying";
    case work_kind::check:
        break;
    }
    return "checking";
}

// One file of a run of many, and where its output goes.
struct planned_file {
    std::string input;
    std::vector<std::string> folders; // below DIR, for a file that a walk found
    std::optional<std::string> name;  // its output's name in them; none where the rule gives none
    std::uint64_t work = 0;           // its share of the run's progress
};

bool any_file(const std::string&)
{
    return true;
}

bool encrypted_file(const std::string& name)
{
    return encrypted_name(name);
}

// The name that a walked folder's own outputs get a folder of under DIR, as cp -r gives one:
// its last name; none for ".", "..", "/", whose files go into DIR itself.
std::string mirror_root(std::string operand)
{
    while (operand.size() > 1 && (operand.back() == '/' || operand.back() == '\\')) {
        operand.pop_back();
    }
    const std::string name = platform::base_name(operand);
    return name == "." || name == ".." || name == "/" ? std::string() : name;
}

// The share of the run's progress that a file of size bytes takes.
std::uint64_t work_of(work_kind kind, std::int64_t size)
{
    const auto bytes = static_cast<std::uint64_t>(size > 0 ? size : 0);
    return kind == work_kind::encode  ? (bytes + 7) / 8 * 8
           : kind == work_kind::rekey ? 2 * bytes
                                      : bytes;
}

// The files of the run: each operand, and with -r the files below each folder among them, in
// the order of their names. What the walks left out is counted as skipped, and told; a folder
// they could not read as failed.
void plan_files(work_kind kind, const std::vector<std::string>& operands, bool recursive,
                bool with_outputs, std::vector<planned_file>& files,
                std::vector<safe_place::walk_note>& left,
                std::vector<safe_place::walk_note>& unread)
{
    const auto output_name = [&](const std::string& input) -> std::optional<std::string> {
        if (!with_outputs) {
            return std::nullopt;
        }
        switch (kind) {
        case work_kind::encode:
            return encoded_name(input);
        case work_kind::decode:
            return decoded_name(input);
        case work_kind::rekey:
        case work_kind::check:
            break;
        }
        return platform::base_name(input);
    };
    for (const auto& operand : operands) {
        std::vector<safe_place::walked_file> walked;
        std::string ignored;
        // What is no folder to walk is a file, and says what it is when its turn comes.
        if (!recursive || operand == "-" ||
            !safe_place::walk_folder(operand, kind == work_kind::encode ? any_file : encrypted_file,
                                     walked, left, unread, ignored)) {
            std::int64_t size = 0;
            safe_place::file_id id;
            if (operand != "-") {
                safe_place::identify(operand, id, &size);
            }
            files.push_back({operand, {}, output_name(operand), work_of(kind, size)});
            continue;
        }
        const std::string root = mirror_root(operand);
        for (auto& found : walked) {
            std::vector<std::string> folders;
            if (!root.empty()) {
                folders.push_back(root);
            }
            folders.insert(folders.end(), found.folders.begin(), found.folders.end());
            files.push_back(
                {found.path, folders, output_name(found.path), work_of(kind, found.size)});
        }
    }
}

// The path of a planned file's output.
std::string output_path(const std::string& folder, const planned_file& file)
{
    std::string path = folder;
    for (const auto& name : file.folders) {
        path = platform::join(path, name);
    }
    return platform::join(path, *file.name);
}

// Whether an output of the run would replace one of its inputs, reported for each before
// anything is written: the work for the first file would destroy a later one.
bool outputs_replace_inputs(const std::vector<planned_file>& files, work_options& options,
                            const std::string& folder, const char* verb)
{
    bool any = false;
    for (const auto& file : files) {
        if (!file.name) {
            continue;
        }
        std::string relative;
        for (const auto& name : file.folders) {
            relative += name + "/";
        }
        safe_place::target_info target;
        std::string ignored;
        if (!safe_place::inspect_target_in(options.output_folder, relative + *file.name,
                                           output_path(folder, file), target, ignored)) {
            continue;
        }
        for (const auto& named : target.names) {
            if (std::find(options.inputs.begin(), options.inputs.end(), named) !=
                options.inputs.end()) {
                report(std::string(verb) + " " + text::quoted(file.input) + ": its output " +
                       text::quoted(output_path(folder, file)) +
                       " is also an input of this run; nothing was written");
                any = true;
                break;
            }
        }
    }
    return any;
}

// The folders below DIR that the outputs of the file at work go into, held while the files of
// one folder follow each other.
class output_folders {
public:
    explicit output_folders(std::shared_ptr<const safe_place::held_place> top) : held_{top} {}

    std::shared_ptr<const safe_place::held_place>
    enter(const std::string& folder, const std::vector<std::string>& names, std::string& error)
    {
        std::size_t same = 0;
        while (same < names.size() && same < names_.size() && names[same] == names_[same]) {
            ++same;
        }
        names_.resize(same);
        held_.resize(same + 1);
        std::string path = folder;
        for (std::size_t i = 0; i < same; ++i) {
            path = platform::join(path, names[i]);
        }
        for (std::size_t i = same; i < names.size(); ++i) {
            path = platform::join(path, names[i]);
            std::shared_ptr<const safe_place::held_place> next;
            if (!safe_place::hold_subfolder(held_.back(), names[i], path, next, error)) {
                return nullptr;
            }
            names_.push_back(names[i]);
            held_.push_back(next);
        }
        return held_.back();
    }

private:
    std::vector<std::string> names_;
    std::vector<std::shared_ptr<const safe_place::held_place>> held_;
};

// Many files, the keys asked once: into --output-dir, in place (rekey), or read only (check);
// one line for each file that failed, and on a terminal one progress line and a summary.
int run_files(session& s, work_options& options, work_kind kind,
              const std::vector<std::string>& operands)
{
    const bool to_folder = s.args().has("output-dir");
    const std::string folder = to_folder ? *s.args().value("output-dir") : std::string();
    if (to_folder) {
        std::string reason;
        if (!safe_place::hold_folder(folder, options.output_folder, reason)) {
            report(std::string(s.which().name) + ": --output-dir " + text::quoted(folder) +
                   " is not a folder (" + reason + ")");
            return exit_failure;
        }
    }
    const bool reads_standard_input =
        std::find(operands.begin(), operands.end(), "-") != operands.end();
    if (reads_standard_input && (to_folder || kind == work_kind::rekey)) {
        return s.usage_error(to_folder ? "standard input ('-') has no name to name an output "
                                         "after; give it alone, with OUT"
                                       : "standard input ('-') cannot be re-keyed in place");
    }
    const library* exports = s.exports();
    const secret* key = exports != nullptr ? s.key(!reads_standard_input) : nullptr;
    const secret* new_key = key != nullptr && kind == work_kind::rekey ? s.new_key() : nullptr;
    if (key == nullptr || (kind == work_kind::rekey && new_key == nullptr)) {
        return s.status();
    }
    options.key_file = s.key_file();
    options.new_key_file = s.new_key_file();

    std::vector<planned_file> files;
    std::vector<safe_place::walk_note> left, unread;
    plan_files(kind, operands, s.args().has("recursive"), to_folder, files, left, unread);
    std::vector<std::optional<safe_place::file_id>> ids;
    for (const auto& file : files) {
        safe_place::file_id id;
        // One that cannot be found is reported when its turn comes.
        const bool found = file.input != "-" && safe_place::identify(file.input, id);
        ids.push_back(found ? std::optional<safe_place::file_id>(id) : std::nullopt);
        if (found) {
            options.inputs.push_back(id);
        }
    }
    if (to_folder && outputs_replace_inputs(files, options, folder, verb_of(kind))) {
        return exit_failure;
    }

    std::uint64_t total = 0;
    for (const auto& file : files) {
        total += file.work;
    }
    const char* label = kind == work_kind::encode   ? "encode"
                        : kind == work_kind::decode ? "decode"
                        : kind == work_kind::rekey  ? "rekey"
                                                    : "check";
    batch many(label, options.progress, files.size(), total);
    options.many = &many;
    for (const auto& note : left) {
        report("skipped " + text::quoted(note.path) + ": " + note.why);
        many.count(outcome::skipped);
    }
    for (const auto& note : unread) {
        report(std::string(verb_of(kind)) + " " + text::quoted(note.path) +
               ": cannot read the folder: " + note.why);
        many.count(outcome::failed);
    }
    output_folders outputs(options.output_folder);
    std::set<std::string> outputs_taken;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const planned_file& file = files[i];
        many.begin(file.work);
        const auto fail = [&](const std::string& why) {
            many.end_line();
            report(std::string(verb_of(kind)) + " " + text::quoted(file.input) + ": " + why);
            many.count(outcome::failed);
        };
        if (to_folder && !file.name) {
            fail("its name does not end in .enc, which decode removes to name the output");
            continue;
        }
        std::string output;
        if (to_folder) {
            output = output_path(folder, file);
            if (!outputs_taken.insert(output).second) {
                fail("another input already went to " + text::quoted(output));
                continue;
            }
            std::string error;
            const auto held = outputs.enter(folder, file.folders, error);
            if (!held) {
                fail(error);
                continue;
            }
            options.output_folder = held;
        } else if (kind == work_kind::rekey && ids[i] &&
                   std::find(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(i), ids[i]) !=
                       ids.begin() + static_cast<std::ptrdiff_t>(i)) {
            many.end_line();
            report("skipped " + text::quoted(file.input) +
                   ": it is a file given before, which is re-keyed once");
            many.count(outcome::skipped);
            continue;
        }
        outcome what = outcome::failed;
        switch (kind) {
        case work_kind::encode:
            what = encode_file(*exports, *key, options, file.input, output);
            break;
        case work_kind::decode:
            what = decode_file(*exports, *key, options, file.input, output);
            break;
        case work_kind::rekey:
            what = rekey_file(*exports, *key, *new_key, options, file.input, output);
            break;
        case work_kind::check:
            what = check_file(*exports, *key, options, file.input);
            break;
        }
        many.count(what);
    }
    many.finish();
    return many.failed_any() ? exit_failure : exit_success;
}

// -r and -u need many files' outputs in a folder of their own.
bool outputs_in_a_folder(session& s)
{
    for (const char* option : {"recursive", "update"}) {
        if (s.args().has(option) && !s.args().has("output-dir")) {
            s.usage_error(std::string("--") + option + " works with --output-dir (-o) only");
            return false;
        }
    }
    return true;
}

int run_encode(session& s)
{
    work_options options;
    if (!file_work_options(s, options) || !outputs_in_a_folder(s)) {
        return s.status();
    }
    const auto operands = platform::expand_wildcards(s.args().operands);
    if (s.args().has("output-dir")) {
        if (operands.empty()) {
            return s.usage_error("missing operand");
        }
        return run_files(s, options, work_kind::encode, operands);
    }
    if (operands.size() != 2) {
        return s.usage_error(operands.empty() ? "missing operand" : "wrong number of operands");
    }
    const library* exports = s.exports();
    const secret* key = exports != nullptr ? s.key(operands[0] != "-") : nullptr;
    if (key == nullptr) {
        return s.status();
    }
    options.key_file = s.key_file();
    return encode_file(*exports, *key, options, operands[0], operands[1]) == outcome::done
               ? exit_success
               : exit_failure;
}

int run_decode(session& s)
{
    work_options options;
    if (!file_work_options(s, options) || !outputs_in_a_folder(s)) {
        return s.status();
    }
    options.binary = s.args().has("binary");
    options.keep_padding = s.args().has("keep-padding");
    for (const char* option : {"offset", "length"}) {
        const auto text = s.args().value(option);
        if (!text) {
            continue;
        }
        const auto count = parse_count(*text);
        if (!count) {
            return s.usage_error(std::string("--") + option + ": " + text::quoted(*text) +
                                 " is not a number from 0 to 2147483647");
        }
        (option == std::string("offset") ? options.offset : options.length) = *count;
    }
    const auto operands = platform::expand_wildcards(s.args().operands);
    if (s.args().has("output-dir")) {
        if (operands.empty()) {
            return s.usage_error("missing operand");
        }
        return run_files(s, options, work_kind::decode, operands);
    }
    if (operands.empty() || operands.size() > 2) {
        return s.usage_error(operands.empty() ? "missing operand" : "wrong number of operands");
    }
    const std::string output = operands.size() > 1 ? operands[1] : "-";
    const library* exports = s.exports();
    const secret* key = exports != nullptr ? s.key(operands[0] != "-") : nullptr;
    if (key == nullptr) {
        return s.status();
    }
    options.key_file = s.key_file();
    return decode_file(*exports, *key, options, operands[0], output) == outcome::done
               ? exit_success
               : exit_failure;
}

int run_rekey(session& s)
{
    work_options options;
    if (!file_work_options(s, options)) {
        return s.status();
    }
    if (s.args().has("update") && !s.args().has("output-dir")) {
        return s.usage_error("--update works with --output-dir (-o) only");
    }
    const auto operands = platform::expand_wildcards(s.args().operands);
    if (operands.empty()) {
        return s.usage_error("missing operand");
    }
    return run_files(s, options, work_kind::rekey, operands);
}

int run_check(session& s)
{
    work_options options;
    if (!file_work_options(s, options)) {
        return s.status();
    }
    const auto operands = platform::expand_wildcards(s.args().operands);
    if (operands.empty()) {
        return s.usage_error("missing operand");
    }
    return run_files(s, options, work_kind::check, operands);
}

int run_line(session& s)
{
    const auto& operands = s.args().operands;
    if (operands.size() != 1) {
        return s.usage_error(operands.empty() ? "missing operand" : "wrong number of operands");
    }
    const auto bytes = parse_hex(operands[0]);
    if (!bytes) {
        return s.usage_error("HEX must be pairs of hexadecimal digits");
    }
    if (bytes->empty() || bytes->size() % 8 != 0 || bytes->size() > 256) {
        return s.usage_error("an encrypted line is 1 to 32 whole 8-byte blocks; HEX holds " +
                             std::to_string(bytes->size()) + " bytes");
    }
    work_options options;
    if (!file_work_options(s, options)) {
        return s.status();
    }
    const library* exports = s.exports();
    const secret* key = exports != nullptr ? s.key(true) : nullptr;
    if (key == nullptr) {
        return s.status();
    }
    return decrypt_line(*exports, *key, *bytes, s.args().has("binary"));
}

int run_version(session& s)
{
    if (!s.args().operands.empty()) {
        return s.usage_error("extra operand " + text::quoted(s.args().operands[0]));
    }
    const library* exports = s.exports();
    return exports != nullptr ? show_version(*exports) : s.status();
}

int run_serve(session& s)
{
    if (!s.args().operands.empty()) {
        return s.usage_error("extra operand " + text::quoted(s.args().operands[0]));
    }
    serve_options options;
    options.key_file = s.args().value("key-file").value_or("");
    options.socket = s.args().value("socket").value_or("");
    for (const auto& [name, value] : s.args().options) {
        if (name == "allow-user") {
            options.allowed_users.push_back(value);
        }
    }
    return serve(options, [&s](const std::string& text) { return s.usage_error(text); });
}

int run_help(session& s);

const std::vector<option_spec> key_options_spec = {{"key-file", true}, {"key-encoding", true}};

std::vector<option_spec> with(std::vector<option_spec> specs, const std::vector<option_spec>& more)
{
    specs.insert(specs.end(), more.begin(), more.end());
    for (const auto& option : specs) {
        if (option.name == std::string("help")) {
            return specs;
        }
    }
    specs.push_back({"help", false, 'h'});
    return specs;
}

const std::vector<option_spec> file_options_spec = {
    {"force", false, 'f'},  {"output-dir", true, 'o'}, {"recursive", false, 'r'},
    {"update", false, 'u'}, {"quiet", false, 'q'},     {"progress", false}};

const std::vector<command> commands = {
    {"encode",
     "encode [OPTION]... IN OUT\n"
     "       varnelcrypt encode [OPTION]... --output-dir DIR -- FILE...",
     "Encrypt the file IN into OUT. IN '-' is standard input, OUT '-' standard output.\n"
     "A regular OUT is written as a new file in its own folder (on Linux with no name\n"
     "until it is complete), readable by the owner only, and renamed over OUT only when\n"
     "it is complete and on the disk: a failure leaves an existing OUT as it was. An OUT\n"
     "that is not a regular file (a device, a FIFO, a serial port; NUL or CON on\n"
     "Windows) is written straight; on Linux only where root or the running user put\n"
     "it: a link or FIFO in a folder that others may write in is an existing OUT,\n"
     "replaced with --force, and a link there on the way to a file is not followed. IN\n"
     "and OUT must be different files, and OUT is never the key file. With\n"
     "--output-dir each FILE is encrypted into DIR under its own name with .enc\n"
     "appended; no output may be one of the inputs. An empty program replaces a\n"
     "non-empty OUT only with --allow-empty. At a prompt the key is asked twice.\n"
     "\n"
     "      --allow-empty  let an empty program replace a non-empty OUT (with --force)\n",
     with(with(file_options_spec, {{"allow-empty", false}}), key_options_spec), key_need::twice,
     run_encode},
    {"decode",
     "decode [OPTION]... [--offset N] [--length N] IN [OUT]\n"
     "       varnelcrypt decode [OPTION]... --output-dir DIR -- FILE...",
     "Decrypt the encrypted file IN into OUT, or to standard output when OUT is missing\n"
     "or '-'. IN '-' is standard input. Without --offset and --length the whole program\n"
     "is decrypted; with them, the window of program bytes N.. (N bytes long). The zero\n"
     "bytes that fill the file's last block are not part of the program (at most 7, in\n"
     "whole units for UTF-16; a program's own zero bytes at its end cannot be told from\n"
     "them) unless --keep-padding is given. OUT is written as encode writes it. With\n"
     "--output-dir each FILE, whose name ends in .enc, is decrypted into DIR under its\n"
     "name without .enc; with --recursive a walked folder's files whose names end in\n"
     ".enc.\n"
     "\n"
     "The format cannot tell a wrong key, so the tool does: a file whose size is not a\n"
     "multiple of 8 is not a file written by this library, and a plaintext that does\n"
     "not look like a CNC program (text, punched-tape controls, code-page or UTF-8\n"
     "letters in comments) is refused as a wrong key, and so is an empty file (any key\n"
     "decrypts it); nothing is written then. Under LinuxCNC (AXIS_PROGRESS_BAR set)\n"
     "the progress goes out as FILTER_PROGRESS lines.\n"
     "\n"
     "      --offset N    start at program byte N (0 to 2147483647; default 0)\n"
     "      --length N    decrypt N bytes at most (default: to the end of the program)\n"
     "      --keep-padding  keep the zero padding at the end of the file\n"
     "      --binary      no check that the plaintext is a program, and an empty file\n"
     "                    decodes (a wrong key then gives meaningless bytes)\n",
     with(with(file_options_spec,
               {{"offset", true}, {"length", true}, {"keep-padding", false}, {"binary", false}}),
          key_options_spec),
     key_need::once, run_decode},
    {"rekey",
     "rekey [OPTION]... [--key-file OLD] [--new-key-file NEW] FILE...\n"
     "       varnelcrypt rekey [OPTION]... --output-dir DIR -- FILE...",
     "Re-encrypt each encrypted FILE under a new key: in its place, where the new file\n"
     "replaces it only once it is complete and on the disk (with the permission bits,\n"
     "and for root the owner, that FILE had), or with --output-dir as a copy in DIR\n"
     "under its own name, written as encode writes OUT. A FILE that does not decrypt to\n"
     "a program under the old key is left exactly as it was, and said so; the others\n"
     "are done. The plaintext stays in the tool's memory. With --recursive the files\n"
     "whose names end in .enc are taken from the folders among the FILEs.\n"
     "\n"
     "      --new-key-file FILE    read the new key from FILE\n"
     "  -o, --output-dir DIR  the re-keyed copies go into DIR; the FILEs stay as they are\n"
     "  -r, --recursive   each folder among the FILEs is walked (with --output-dir the\n"
     "                    copies go into the same folders under DIR)\n"
     "  -u, --update      with --output-dir: a FILE whose copy is not older than it is\n"
     "                    skipped, an older copy replaced\n"
     "  -f, --force       with --output-dir: replace an existing copy\n"
     "  -q, --quiet       no progress on standard error\n"
     "      --key-file FILE        read the old key from FILE\n"
     "      --key-encoding NAME    both keys' bytes in code page NAME (default utf-8)\n"
     "  -h, --help        show this help\n",
     with(with({{"new-key-file", true},
                {"output-dir", true, 'o'},
                {"recursive", false, 'r'},
                {"update", false, 'u'},
                {"force", false, 'f'},
                {"quiet", false, 'q'}},
               key_options_spec),
          {}),
     key_need::once, run_rekey, "Old key (typing is not shown): "},
    {"check", "check [OPTION]... FILE...",
     "Decrypt each encrypted FILE under the key and check that it is a program, as\n"
     "decode does, writing nothing: one line on standard error for each FILE that\n"
     "fails; status 0 when all pass, 1 otherwise. Each is read only as far as the\n"
     "check needs, its first kilobyte as a rule.\n"
     "\n"
     "  -v, --verbose     name each FILE that passes too, on standard output ('FILE': OK)\n"
     "  -r, --recursive   each folder among the FILEs is walked for the files whose names\n"
     "                    end in .enc\n"
     "  -q, --quiet       no progress on standard error\n"
     "      --key-file FILE        read the key from FILE\n"
     "      --key-encoding NAME    the key's bytes in code page NAME (default utf-8)\n"
     "  -h, --help        show this help\n",
     with(with({{"verbose", false, 'v'}, {"recursive", false, 'r'}, {"quiet", false, 'q'}},
               key_options_spec),
          {}),
     key_need::once, run_check},
    {"line", "line [--binary] [--key-file FILE] HEX",
     "Decrypt one encrypted line, given as the hexadecimal digits of its whole 8-byte\n"
     "blocks (16 digits a block, at most 256 bytes; spaces between bytes are allowed),\n"
     "and print its text up to its first zero byte, followed by a line feed unless it\n"
     "ends with one. A text that is no line of a program is refused as decode refuses\n"
     "a wrong key's plaintext, and not printed.\n"
     "\n"
     "      --binary      print the text without that check\n"
     "      --key-file FILE        read the key from FILE\n"
     "      --key-encoding NAME    the key's bytes in code page NAME (default utf-8)\n"
     "  -h, --help        show this help\n",
     with({{"binary", false}}, key_options_spec), key_need::once, run_line},
    {"version", "version",
     "Print the library's version, four numbers joined by dots. 'varnelcrypt --version'\n"
     "also names the tool's version and the library file loaded.\n"
     "\n"
     "  -h, --help        show this help\n",
     with({}, {}), key_need::none, run_version},
    {"serve", "serve --key-file FILE --socket PATH --allow-user NAME...",
     "Linux: the key service for LinuxCNC's interpreter plugin ([VARNEL]KEY_SOCKET).\n"
     "Run as a system user of its own, it reads the key once from FILE, which that\n"
     "user alone may read, and listens at the Unix socket PATH, in a folder of root's\n"
     "or its own that no one else may write in (or takes the socket systemd passes).\n"
     "Only the users named with --allow-user may connect; each sends the descriptor of\n"
     "an encrypted program and gets back the plaintext in a sealed file in memory, or\n"
     "the reason, as decode checks it. Nothing is written to disk, and the key and the\n"
     "plaintext are never logged. It runs until a signal ends it.\n"
     "\n"
     "      --key-file FILE    read the key from FILE (mode 0600, the service's own)\n"
     "      --socket PATH      listen at PATH\n"
     "      --allow-user NAME  serve the user NAME (repeat it for each user)\n"
     "  -h, --help        show this help\n",
     with({}, {{"key-file", true}, {"socket", true}, {"allow-user", true}}), key_need::none,
     run_serve},
    {"help", "help [COMMAND]", "Show the general help, or COMMAND's.\n", with({}, {}),
     key_need::none, run_help},
};

const command* find_command(const std::string& name)
{
    for (const auto& c : commands) {
        if (name == c.name) {
            return &c;
        }
    }
    return nullptr;
}

std::string general_help()
{
    std::string text = "Usage: varnelcrypt COMMAND [OPTION]... [ARGUMENT]...\n"
                       "Encrypt CNC programs, and read them back, through the VarnelEncrypt "
                       "library.\n"
                       "\n"
                       "Commands:\n";
    for (const auto& c : commands) {
        std::string synopsis = c.synopsis;
        // A second form of the command, lined up under the first.
        for (std::size_t at = 0; (at = synopsis.find("\n       ", at)) != std::string::npos;) {
            synopsis.replace(at, 8, "\n  ");
        }
        text += "  varnelcrypt " + synopsis + "\n";
    }
    text += "\n"
            "Options:\n"
            "  -h, --help        show this help; after a command, that command's help\n"
            "      --version     the tool's version, the library's and the file it came from\n";
    return text + key_section + exit_section;
}

bool takes(const command& c, const char* option)
{
    return std::any_of(c.options.begin(), c.options.end(),
                       [&](const option_spec& known) { return known.name == std::string(option); });
}

std::string command_help(const command& c)
{
    std::string text = std::string("Usage: varnelcrypt ") + c.synopsis + "\n" + c.help;
    if (c.run == run_encode || c.run == run_decode) {
        text += file_options;
    }
    if (takes(c, "recursive")) {
        text += "\n" + std::string(walk_text);
    }
    if (takes(c, "key-encoding")) {
        // The names, wrapped to the help's width.
        std::string line = "\nKey encodings:";
        std::string names = code_page_names() + ",";
        for (std::size_t at = 0; at < names.size();) {
            const std::size_t comma = names.find(',', at);
            const std::string name = names.substr(at, comma - at + 1);
            if (line.size() + 1 + name.size() > 82) {
                text += line + "\n";
                line = " ";
            }
            line += " " + name;
            at = comma + 2;
        }
        line.pop_back();
        text += line + "\n";
    }
    if (c.key != key_need::none) {
        text += key_section;
    }
    if (takes(c, "new-key-file")) {
        text += new_key_section;
    }
    if (takes(c, "output-dir") || c.run == run_check) {
        text += "\nOn a terminal many files show one progress line, which names the file at\n"
                "work, and end with a line that counts the files done, skipped and failed.\n";
    }
    return text + exit_section;
}

int run_help(session& s)
{
    const auto& operands = s.args().operands;
    if (operands.size() > 1) {
        return s.usage_error("extra operand " + text::quoted(operands[1]));
    }
    if (operands.empty()) {
        return print(general_help()) ? exit_success : exit_failure;
    }
    const command* c = find_command(operands[0]);
    if (c == nullptr) {
        return s.usage_error("unknown command " + text::quoted(operands[0]));
    }
    return print(command_help(*c)) ? exit_success : exit_failure;
}

int unknown_command(const std::string& word)
{
    std::vector<std::string> names;
    for (const auto& c : commands) {
        names.emplace_back(c.name);
    }
    const std::string near = text::nearest(word, names);
    return usage_error("unknown command " + text::quoted(word) +
                       (near.empty() ? std::string() : "; did you mean '" + near + "'?"));
}

int run(const std::vector<std::string>& words)
{
    if (words.empty()) {
        return usage_error("missing command");
    }
    const std::string& first = words[0];
    if (first == "--help" || first == "-h") {
        return print(general_help()) ? exit_success : exit_failure;
    }
    if (first == "--version") {
        session s(*find_command("version"), arguments());
        const library* exports = s.exports();
        return exports != nullptr ? show_versions(*exports) : s.status();
    }
    const command* c = find_command(first);
    if (c == nullptr) {
        if (!first.empty() && first[0] == '-') {
            return usage_error("unrecognized option " +
                               text::quoted(first.substr(0, first.find('='))) +
                               " (a command comes first)");
        }
        return unknown_command(first);
    }
    arguments args;
    std::string error;
    if (!parse_arguments({words.begin() + 1, words.end()}, c->options,
                         platform::names_existing_file, args, error)) {
        // Whoever tries --key=... must learn where the key goes instead.
        if (error.find("'--key'") != std::string::npos) {
            error += "; ";
            error += key_help;
        }
        session s(*c, arguments());
        return s.usage_error(error);
    }
    if (args.has("help")) {
        return print(command_help(*c)) ? exit_success : exit_failure;
    }
    session s(*c, std::move(args));
    return c->run(s);
}

} // namespace

#ifdef _WIN32
// UTF-16 arguments: the ANSI ones would have gone through the code page's best fit already.
extern "C" int wmain(int argc, wchar_t** argv)
{
    platform::start();
    platform::guard_interrupts();
    return run(platform::arguments(argc, argv));
}
#else
int main(int argc, char** argv)
{
    platform::start();
    platform::guard_interrupts();
    return run(platform::arguments(argc, argv));
}
#endif
