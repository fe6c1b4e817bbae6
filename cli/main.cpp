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
    "  VARNELCRYPT_KEY   the environment variable, when set and not empty\n"
    "  a prompt          when standard input is a terminal; typing is not shown\n"
    "A key is text: UTF-8, the same bytes on Linux and Windows (Windows reads arguments,\n"
    "environment and console as UTF-16). --key-encoding NAME turns it into a code page's\n"
    "bytes instead, for keys that host programs pass in their code page.\n";

const char* const exit_section =
    "\n"
    "Exit status: 0 on success, 1 when the work failed (the message says why), 2 on bad\n"
    "usage or when no usable key was given.\n";

const char* const file_options =
    "  --                the words after it are file names, even one beginning with '-'\n"
    "                    (a word that names a file is never taken as an option)\n"
    "  -f, --force       replace an existing OUT (without it an existing OUT is refused)\n"
    "  -o, --output-dir DIR  many files: each FILE goes into DIR, named by the rule above\n"
    "  -q, --quiet       no progress on standard error\n"
    "      --progress    a progress bar even when the output goes to standard output\n"
    "      --key-file FILE        read the key from FILE\n"
    "      --key-encoding NAME    the key's bytes in code page NAME (default utf-8)\n"
    "  -h, --help        show this help\n";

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
};

// What a handler works with: its arguments, and the key and the library, which are fetched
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

    const secret* key(bool may_prompt)
    {
        if (key_found_) {
            return &key_;
        }
        key_options from;
        from.key_file = args_.value("key-file").value_or("");
        from.confirm = command_.key == key_need::twice;
        from.may_prompt = may_prompt;
        if (const auto name = args_.value("key-encoding");
            name && *name != "utf-8" && *name != "UTF-8") {
            from.encoding = find_code_page(*name);
        }
        std::string error;
        switch (obtain_key(from, key_, key_file_, error)) {
        case key_status::found:
            key_found_ = true;
            return &key_;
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

    int usage_error(const std::string& text)
    {
        report(std::string(command_.name) + ": " + text);
        std::fprintf(stderr, "Try 'varnelcrypt %s --help' for more information.\n", command_.name);
        status_ = exit_usage;
        return status_;
    }

    int status() const { return status_; }
    // The file the key came from, once the key was fetched.
    const std::optional<safe_place::file_id>& key_file() const { return key_file_; }

private:
    const command& command_;
    arguments args_;
    library library_;
    bool library_loaded_ = false;
    secret key_;
    std::optional<safe_place::file_id> key_file_;
    bool key_found_ = false;
    int status_ = exit_failure;
};

int usage_error(const std::string& text)
{
    report(text);
    std::fprintf(stderr, "Try 'varnelcrypt --help' for more information.\n");
    return exit_usage;
}

// The options that encode and decode share, checked before any file is touched.
bool file_work_options(session& s, work_options& options)
{
    const arguments& args = s.args();
    options.force = args.has("force");
    options.allow_empty = args.has("allow-empty");
    options.progress.quiet = args.has("quiet");
    options.progress.asked = args.has("progress");
    if (args.value("key-file") && args.value("key-file")->empty()) {
        s.usage_error("--key-file: the file name is empty");
        return false;
    }
    if (const auto name = args.value("key-encoding");
        name && *name != "utf-8" && *name != "UTF-8" && find_code_page(*name) == nullptr) {
        s.usage_error("--key-encoding: unknown encoding " + text::quoted(*name) +
                      "; known: " + code_page_names());
        return false;
    }
    return true;
}

// The output that input gets in many files' work, or none (the rule refuses it).
std::optional<std::string> output_name(const std::string& input, bool encoding)
{
    return encoding ? std::optional<std::string>(encoded_name(input)) : decoded_name(input);
}

// Whether an output of the run would replace one of its inputs, reported for each before
// anything is written: the work for the first file would destroy a later one.
bool outputs_replace_inputs(const std::vector<std::string>& inputs, work_options& options,
                            const std::string& folder, bool encoding)
{
    for (const auto& input : inputs) {
        safe_place::file_id id;
        // One that cannot be found is reported when its turn comes.
        if (safe_place::identify(input, id)) {
            options.inputs.push_back(id);
        }
    }
    bool any = false;
    for (const auto& input : inputs) {
        const auto name = output_name(input, encoding);
        safe_place::target_info target;
        std::string ignored;
        if (!name ||
            !safe_place::inspect_target_in(options.output_folder, *name,
                                           platform::join(folder, *name), target, ignored)) {
            continue;
        }
        for (const auto& named : target.names) {
            if (std::find(options.inputs.begin(), options.inputs.end(), named) !=
                options.inputs.end()) {
                report(std::string(encoding ? "encoding " : "decoding ") + text::quoted(input) +
                       ": its output " + text::quoted(platform::join(folder, *name)) +
                       " is also an input of this run; nothing was written");
                any = true;
                break;
            }
        }
    }
    return any;
}

// Many files into --output-dir, the key asked once; one line for each file that failed.
int run_many(session& s, work_options& options, const std::vector<std::string>& inputs,
             bool encoding)
{
    const std::string folder = *s.args().value("output-dir");
    std::string reason;
    if (!safe_place::hold_folder(folder, options.output_folder, reason)) {
        report(std::string(s.which().name) + ": --output-dir " + text::quoted(folder) +
               " is not a folder (" + reason + ")");
        return exit_failure;
    }
    for (const auto& input : inputs) {
        if (input == "-") {
            return s.usage_error("standard input ('-') has no name to name an output after; "
                                 "give it alone, with OUT");
        }
    }
    const library* exports = s.exports();
    const secret* key = exports != nullptr ? s.key(true) : nullptr;
    if (key == nullptr) {
        return s.status();
    }
    options.key_file = s.key_file();
    if (outputs_replace_inputs(inputs, options, folder, encoding)) {
        return exit_failure;
    }
    bool all = true;
    std::set<std::string> outputs;
    for (const auto& input : inputs) {
        const auto name = output_name(input, encoding);
        if (!name) {
            report("decoding " + text::quoted(input) +
                   ": its name does not end in .enc, which decode removes to name the output");
            all = false;
            continue;
        }
        const std::string output = platform::join(folder, *name);
        if (!outputs.insert(output).second) {
            report(std::string(encoding ? "encoding " : "decoding ") + text::quoted(input) +
                   ": another input already went to " + text::quoted(output));
            all = false;
            continue;
        }
        const bool done = encoding ? encode_file(*exports, *key, options, input, output)
                                   : decode_file(*exports, *key, options, input, output);
        all = all && done;
    }
    return all ? exit_success : exit_failure;
}

int run_encode(session& s)
{
    work_options options;
    if (!file_work_options(s, options)) {
        return s.status();
    }
    const auto operands = platform::expand_wildcards(s.args().operands);
    if (s.args().has("output-dir")) {
        if (operands.empty()) {
            return s.usage_error("missing operand");
        }
        return run_many(s, options, operands, true);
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
    return encode_file(*exports, *key, options, operands[0], operands[1]) ? exit_success
                                                                          : exit_failure;
}

int run_decode(session& s)
{
    work_options options;
    if (!file_work_options(s, options)) {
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
        return run_many(s, options, operands, false);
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
    return decode_file(*exports, *key, options, operands[0], output) ? exit_success : exit_failure;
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
    return decrypt_line(*exports, *key, *bytes);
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
    {"force", false, 'f'}, {"output-dir", true, 'o'}, {"quiet", false, 'q'}, {"progress", false}};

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
     "bytes that fill the file's last block are not part of the program (at most 7; a\n"
     "program's own zero bytes at its end cannot be told from them) unless\n"
     "--keep-padding is given. OUT is written as encode writes it. With --output-dir\n"
     "each FILE, whose name ends in .enc, is decrypted into DIR under its name without\n"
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
    {"line", "line [--key-file FILE] HEX",
     "Decrypt one encrypted line, given as the hexadecimal digits of its whole 8-byte\n"
     "blocks (16 digits a block, at most 256 bytes; spaces between bytes are allowed),\n"
     "and print its text up to its first zero byte, followed by a line feed unless it\n"
     "ends with one.\n"
     "\n"
     "      --key-file FILE        read the key from FILE\n"
     "      --key-encoding NAME    the key's bytes in code page NAME (default utf-8)\n"
     "  -h, --help        show this help\n",
     with({}, key_options_spec), key_need::once, run_line},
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

std::string command_help(const command& c)
{
    std::string text = std::string("Usage: varnelcrypt ") + c.synopsis + "\n" + c.help;
    if (c.run == run_encode || c.run == run_decode) {
        text += file_options;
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
