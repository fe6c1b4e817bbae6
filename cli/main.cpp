// varnelcrypt: the operator's tool. It reaches the cipher only through the library's exports,
// loaded at run time as any host loads them.
#include <cstdio>
#include <string>
#include <vector>

#include "arguments.h"
#include "commands.h"
#include "key_source.h"
#include "library.h"

using namespace varnelcrypt;

namespace {

const char* const key_section = "\n"
                                "The key (1 to 56 bytes) is never taken from the command line, "
                                "where other users\n"
                                "can read it. It comes from the first of:\n"
                                "  --key-file FILE   the file's contents; one line ending at "
                                "the end (LF or CR LF)\n"
                                "                    is not part of the key\n"
                                "  VARNELCRYPT_KEY   the environment variable, when set and not "
                                "empty\n"
                                "  a prompt          when standard input is a terminal; typing "
                                "is not shown\n";

const char* const exit_section = "\n"
                                 "Exit status: 0 on success, 1 when the work failed (the "
                                 "library's message says why),\n"
                                 "2 on bad usage or when no key was given.\n";

struct command {
    const char* name;
    const char* synopsis;
    const char* help;
    std::vector<option_spec> options;
    bool needs_key;
};

const std::vector<command> commands = {
    {"encode",
     "encode [--key-file FILE] IN OUT",
     "Encrypt the file IN into OUT. OUT is written under a temporary name in its own\n"
     "folder and renamed over OUT only when it is complete: a failure leaves an existing\n"
     "OUT as it was. IN and OUT must be different files. At a prompt the key is asked\n"
     "twice.\n"
     "\n"
     "  --key-file FILE   read the key from FILE\n"
     "  -h, --help        show this help\n",
     {{"key-file", true}, {"help", false}},
     true},
    {"decode",
     "decode [--key-file FILE] [--offset N] [--length N] [--keep-padding] IN [OUT]",
     "Decrypt the encrypted file IN into OUT, or to standard output when OUT is\n"
     "missing or '-'. Without --offset and --length the whole file is decrypted; with\n"
     "them, the window of plaintext bytes N.. (N bytes long). The zero bytes that pad\n"
     "the file's last block are removed (at most 7; a program's own zero bytes at its\n"
     "end cannot be told from them) unless --keep-padding is given. OUT is replaced\n"
     "only when it is complete.\n"
     "\n"
     "  --key-file FILE   read the key from FILE\n"
     "  --offset N        start at plaintext byte N (0 to 2147483647; default 0)\n"
     "  --length N        decrypt N bytes at most (default: to the end of the file)\n"
     "  --keep-padding    keep the zero padding at the end of the file\n"
     "  -h, --help        show this help\n",
     {{"key-file", true},
      {"offset", true},
      {"length", true},
      {"keep-padding", false},
      {"help", false}},
     true},
    {"line",
     "line [--key-file FILE] HEX",
     "Decrypt one encrypted line, given as the hexadecimal digits of its whole 8-byte\n"
     "blocks (16 digits a block, at most 256 bytes; spaces between bytes are allowed),\n"
     "and print its text up to its first zero byte, followed by a line feed unless it\n"
     "ends with one.\n"
     "\n"
     "  --key-file FILE   read the key from FILE\n"
     "  -h, --help        show this help\n",
     {{"key-file", true}, {"help", false}},
     true},
    {"version",
     "version",
     "Print the library's version, four numbers joined by dots.\n"
     "\n"
     "  -h, --help        show this help\n",
     {{"help", false}},
     false},
};

void print_general_help()
{
    std::printf("Usage: varnelcrypt COMMAND [OPTION]... [ARGUMENT]...\n"
                "Encrypt CNC programs, and read them back, through the VarnelEncrypt library.\n"
                "\n"
                "Commands:\n");
    for (const auto& c : commands) {
        std::printf("  varnelcrypt %s\n", c.synopsis);
    }
    std::printf("\n"
                "Options:\n"
                "  -h, --help        show this help; after a command, that command's help\n"
                "      --version     the same as the version command\n"
                "%s%s",
                key_section, exit_section);
}

void print_command_help(const command& c)
{
    std::printf("Usage: varnelcrypt %s\n%s%s%s", c.synopsis, c.help, c.needs_key ? key_section : "",
                exit_section);
}

int usage_error(const std::string& text, const std::string& help_command)
{
    report(text);
    std::fprintf(stderr, "Try 'varnelcrypt %s--help' for more information.\n",
                 help_command.empty() ? "" : (help_command + " ").c_str());
    return exit_usage;
}

const command* find_command(const std::string& name)
{
    for (const auto& c : commands) {
        if (name == c.name) {
            return &c;
        }
    }
    return nullptr;
}

int run(const command& c, const arguments& args)
{
    const std::string name = c.name;
    const std::vector<std::string>& operands = args.operands;
    const auto wrong_operands = [&]() {
        return usage_error(operands.empty() ? "missing operand" : "wrong number of operands", name);
    };

    decode_request request;
    std::vector<unsigned char> line_bytes;
    if (name == "encode") {
        if (operands.size() != 2) {
            return wrong_operands();
        }
    } else if (name == "decode") {
        if (operands.empty() || operands.size() > 2) {
            return wrong_operands();
        }
        request.input = operands[0];
        request.output = operands.size() > 1 ? operands[1] : std::string();
        request.keep_padding = args.has("keep-padding");
        for (const char* option : {"offset", "length"}) {
            const auto text = args.value(option);
            if (!text) {
                continue;
            }
            const auto count = parse_count(*text);
            if (!count) {
                return usage_error(std::string("--") + option + ": '" + *text +
                                       "' is not a number from 0 to 2147483647",
                                   name);
            }
            if (option == std::string("offset")) {
                request.offset = *count;
            } else {
                request.length = *count;
            }
        }
    } else if (name == "line") {
        if (operands.size() != 1) {
            return wrong_operands();
        }
        const auto bytes = parse_hex(operands[0]);
        if (!bytes) {
            return usage_error("HEX must be pairs of hexadecimal digits", name);
        }
        if (bytes->empty() || bytes->size() % 8 != 0 || bytes->size() > 256) {
            return usage_error("an encrypted line is 1 to 32 whole 8-byte blocks; HEX holds " +
                                   std::to_string(bytes->size()) + " bytes",
                               name);
        }
        line_bytes = *bytes;
    } else if (!operands.empty()) {
        return usage_error("extra operand '" + operands[0] + "'", name);
    }

    key_options key_from;
    if (const auto file = args.value("key-file")) {
        if (file->empty()) {
            return usage_error("--key-file: the file name is empty", name);
        }
        key_from.key_file = *file;
    }
    key_from.confirm = name == "encode";

    library exports;
    std::string error;
    if (!load_library(exports, error)) {
        report(error);
        return exit_failure;
    }
    if (name == "version") {
        return show_version(exports);
    }

    secret key;
    switch (obtain_key(key_from, key, error)) {
    case key_status::found:
        break;
    case key_status::none_given:
        return usage_error(name + ": " + error, name);
    case key_status::unusable:
        report(name + ": " + error);
        return exit_usage;
    }
    if (name == "encode") {
        return encode(exports, key, operands[0], operands[1]);
    }
    if (name == "decode") {
        return decode(exports, key, request);
    }
    return decrypt_line(exports, key, line_bytes);
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
    if (words.empty()) {
        return usage_error("missing command", "");
    }
    const std::string& first = words[0];
    if (first == "--help" || first == "-h") {
        print_general_help();
        return exit_success;
    }
    const command* c = find_command(first == "--version" ? "version" : first);
    if (c == nullptr) {
        if (!first.empty() && first[0] == '-') {
            return usage_error("unrecognized option '" + first.substr(0, first.find('=')) +
                                   "' (a command comes first)",
                               "");
        }
        return usage_error("unknown command '" + first + "'", "");
    }
    arguments args;
    std::string error;
    if (!parse_arguments({words.begin() + 1, words.end()}, c->options, args, error)) {
        // Whoever tries --key=... must learn where the key goes instead.
        if (error.find("'--key'") != std::string::npos) {
            error += "; ";
            error += key_help;
        }
        return usage_error(c->name + std::string(": ") + error, c->name);
    }
    if (args.has("help")) {
        print_command_help(*c);
        return exit_success;
    }
    return run(*c, args);
}
