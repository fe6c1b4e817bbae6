// SPDX-License-Identifier: GPL-2.0-or-later
// The LinuxCNC plugin's parts without LinuxCNC running: decryption into a sealed memfd, the
// INI file the interpreter reads, and the subroutine links in the interpreter's search order.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <optional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <inifile.hh>

#include "plaintext_source.h"
#include "program_store.h"
#include "sealed_program.h"
#include "serve_protocol.h"
#include "testkit/files.h"
#include "testkit/oracle.h"

namespace {

using varnel_testkit::bytes;
using varnel_testkit::scratch_folder;

const std::string machine_key = "the machine's key";

bytes text_bytes(const std::string& text)
{
    return bytes(text.begin(), text.end());
}

std::string read_descriptor(int fd)
{
    std::string text;
    char buffer[4096];
    off_t at = 0;
    for (ssize_t got; (got = pread(fd, buffer, sizeof buffer, at)) > 0; at += got) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

std::string read_path(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_key(const std::string& path)
{
    varnel_testkit::write_file(path, text_bytes(machine_key + "\n"));
    chmod(path.c_str(), 0600);
}

void write_encrypted(const std::string& path, const std::string& text,
                     const std::string& key = machine_key)
{
    varnel_testkit::write_file(path, varnel_testkit::engine_encrypt(key, text_bytes(text)));
}

std::string long_program()
{
    std::string text = "%\n";
    for (int i = 0; text.size() < 200000; ++i) {
        text += "G1 X" + std::to_string(i % 97) + " Y" + std::to_string(i % 89) + " F1200\n";
    }
    return text + "%\n";
}

struct decrypt_case {
    const char* name;
    std::string file; // the file's bytes; ignored for a FIFO
    bool fifo;
    std::string wanted; // the plaintext, or a fragment of the error
    bool fails;
};

TEST(key_file_source, decrypts_into_a_sealed_memfd_what_the_tool_would_decode)
{
    const std::string program = "G1 X1\n"; // 6 bytes: 2 of padding
    const std::string whole = "G0 X0 Y0\nG1 Z-1\n";
    const std::vector<decrypt_case> cases = {
        {"padding left out", "", false, program, false},
        {"whole blocks", "", false, whole, false},
        {"many windows", "", false, long_program(), false},
        // A UTF-16 text ends in a zero byte, which is not padding.
        {"UTF-16 with its mark", "", false,
         std::string("\xFF\xFEG\0"
                     "1\0 \0X\0"
                     "1\0\n\0",
                     14),
         false},
        // What the check found comes next, then the two causes.
        {"another key", "", false, "does not decrypt to a program: ", true},
        {"not whole blocks", std::string(13, 'x'), false,
         "is not a file written by VarnelEncrypt: its size, 13 bytes, is not a multiple of 8",
         true},
        {"a FIFO", "", true, "is not a regular file", true},
    };
    scratch_folder folder;
    write_key(folder.file("key"));
    std::string error;
    auto source = varnel_linuxcnc::key_file_source(folder.file("key"), error);
    ASSERT_TRUE(source) << error;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder.file(std::string(c.name) + ".enc");
        if (c.fifo) {
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        } else if (std::string(c.name) == "another key") {
            write_encrypted(path, whole, "another shop's key");
        } else if (!c.file.empty()) {
            varnel_testkit::write_file(path, text_bytes(c.file));
        } else {
            write_encrypted(path, c.wanted);
        }
        const int encrypted = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(encrypted, 0);
        error.clear();
        const int plaintext = source->decrypt(encrypted, path, error);
        close(encrypted);
        if (c.fails) {
            EXPECT_EQ(plaintext, -1);
            const std::string told = "'" + path + "' " + c.wanted;
            if (std::string(c.name) == "another key") {
                EXPECT_EQ(error.rfind(told, 0), 0u) << error;
                EXPECT_NE(error.find(". Either the machine's key is not the one it was encrypted "
                                     "under, or it is not a file this library wrote"),
                          std::string::npos)
                    << error;
            } else {
                EXPECT_EQ(error, told);
            }
            continue;
        }
        ASSERT_GE(plaintext, 0) << error;
        EXPECT_EQ(read_descriptor(plaintext), c.wanted);
        EXPECT_TRUE(varnelcrypt::sealed::is_sealed_program(plaintext));
        EXPECT_EQ(write(plaintext, "x", 1), -1);
        EXPECT_EQ(ftruncate(plaintext, 0), -1);
        EXPECT_NE(fcntl(plaintext, F_GETFD) & FD_CLOEXEC, 0);
        close(plaintext);
    }
}

TEST(key_file_source, refuses_a_key_file_as_the_tool_does)
{
    scratch_folder safe;
    write_key(safe.file("key"));
    scratch_folder shared;
    chmod(shared.path().c_str(), 0777); // anyone could have put the link there
    const std::string link = shared.file("key");
    ASSERT_EQ(symlink(safe.file("key").c_str(), link.c_str()), 0);
    std::string error;
    EXPECT_FALSE(varnel_linuxcnc::key_file_source(link, error));
    EXPECT_NE(error.find("is in a folder that others may write in"), std::string::npos) << error;

    varnel_testkit::write_file(safe.file("long"), text_bytes(std::string(57, 'k')));
    EXPECT_FALSE(varnel_linuxcnc::key_file_source(safe.file("long"), error));
    EXPECT_NE(error.find("is 57 bytes long; a key is 1 to 56 bytes"), std::string::npos) << error;
}

// A stand-in for the key service, in a process of its own: it makes its socket at path, owned
// by owner when given, listens as uid when given (both need root), and answers one request.
struct stand_in {
    explicit stand_in(std::string answer_ = "", int attached_ = 0, bool sealed_ = true,
                      std::optional<uid_t> owner_ = std::nullopt,
                      std::optional<uid_t> uid_ = std::nullopt)
        : answer(std::move(answer_)), attached(attached_), sealed(sealed_), owner(owner_), uid(uid_)
    {
    }
    std::string answer; // empty: it closes the connection without one
    int attached;       // memfds sent with the answer
    bool sealed;
    std::optional<uid_t> owner;
    std::optional<uid_t> uid;
};

constexpr const char* stand_in_text = "(from the stand-in)\n";

void send_descriptors(int connection, const std::string& text, const std::vector<int>& fds)
{
    msghdr header = {};
    iovec part = {const_cast<char*>(text.data()), text.size()};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
    if (!fds.empty()) {
        header.msg_control = control;
        header.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        cmsghdr* attached = CMSG_FIRSTHDR(&header);
        attached->cmsg_level = SOL_SOCKET;
        attached->cmsg_type = SCM_RIGHTS;
        attached->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(attached), fds.data(), sizeof(int) * fds.size());
    }
    sendmsg(connection, &header, MSG_NOSIGNAL);
}

pid_t start_stand_in(const std::string& path, const stand_in& s)
{
    int ready[2];
    EXPECT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        const int listening = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        if (s.uid && s.owner == std::nullopt && setuid(*s.uid) != 0) {
            _exit(1);
        }
        if (bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            chmod(path.c_str(), 0666) != 0 || (s.owner && chown(path.c_str(), *s.owner, 0) != 0)) {
            _exit(1);
        }
        // The peer a client sees is whoever listens.
        if (s.uid && s.owner && setuid(*s.uid) != 0) {
            _exit(1);
        }
        listen(listening, 1);
        if (write(ready[1], "x", 1) != 1) {
            _exit(1);
        }
        const int connection = accept(listening, nullptr, nullptr);
        varnelcrypt::serve_protocol::message request;
        if (!varnelcrypt::serve_protocol::receive(connection, 64, request) || s.answer.empty()) {
            _exit(0);
        }
        std::vector<int> memfds;
        for (int i = 0; i < s.attached; ++i) {
            std::string error;
            memfds.push_back(varnelcrypt::sealed::create_memfd("stand-in", error));
            varnelcrypt::sealed::write_all(memfds.back(), stand_in_text,
                                           std::strlen(stand_in_text));
            if (s.sealed) {
                varnelcrypt::sealed::seal(memfds.back(), error);
            }
        }
        send_descriptors(connection, s.answer, memfds);
        _exit(0);
    }
    close(ready[1]);
    char byte;
    EXPECT_EQ(read(ready[0], &byte, 1), 1) << "the stand-in did not start";
    close(ready[0]);
    return pid;
}

// What key_service_source makes of the answer, asked by a process of client's uid when given:
// "program: <text>" or "error: <error>".
std::string ask_key_service(const std::string& socket, const std::string& encrypted,
                            std::optional<uid_t> client)
{
    int result[2];
    EXPECT_EQ(pipe(result), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        close(result[0]);
        if (client && setuid(*client) != 0) {
            _exit(1);
        }
        auto source = varnel_linuxcnc::key_service_source(socket);
        const int fd = open(encrypted.c_str(), O_RDONLY);
        std::string error;
        const int plaintext = source->decrypt(fd, "p.ngc.enc", error);
        std::string said =
            plaintext >= 0
                ? "program: " + read_descriptor(plaintext) +
                      (varnelcrypt::sealed::is_sealed_program(plaintext) ? "" : " (not sealed)")
                : "error: " + error;
        _exit(write(result[1], said.data(), said.size()) == static_cast<ssize_t>(said.size()) ? 0
                                                                                              : 1);
    }
    close(result[1]);
    std::string said;
    char buffer[1024];
    for (ssize_t got; (got = read(result[0], buffer, sizeof buffer)) > 0;) {
        said.append(buffer, static_cast<std::size_t>(got));
    }
    close(result[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return said;
}

TEST(key_service_source, takes_only_a_sealed_program_from_a_service_it_trusts)
{
    // uids that need no account: a system user's, another's, a person's, the operator's.
    constexpr uid_t service = 990, another = 991, person = 60123, operator_uid = 992;
    const std::string client_says = "error: 'p.ngc.enc' cannot be decrypted: the key service at '";
    struct client_case {
        const char* name;
        std::optional<stand_in> service; // none: nothing listens
        const char* said;                // a part of what the client makes of it
    };
    const std::vector<client_case> cases = {
        {"root's service with a sealed program", stand_in{"ok", 1},
         "program: (from the stand-in)\n"},
        {"a system user's service", stand_in{"ok", 1, true, std::nullopt, service},
         "program: (from the stand-in)\n"},
        {"the service's reason",
         stand_in{"error: does not decrypt to a program under the machine's key: wrong key?"},
         "error: 'p.ngc.enc' does not decrypt to a program under the machine's key: wrong key?"},
        {"an unsealed memfd", stand_in{"ok", 1, false},
         "' answered with what is not a sealed program"},
        {"two memfds", stand_in{"ok", 2}, "' answered with what is not a sealed program"},
        {"no answer of the protocol's", stand_in{"hello", 1},
         "' answered with what is not a sealed program"},
        {"no answer at all", stand_in{}, "' closed the connection without an answer"},
        {"nothing listening", std::nullopt, "' cannot be reached: No such file or directory"},
        {"a person's service", stand_in{"ok", 1, true, std::nullopt, person},
         "is a socket of uid 60123, a person's account"},
        {"the operator's own service", stand_in{"ok", 1, true, std::nullopt, operator_uid},
         "is a socket of this process's own user (uid 992)"},
        {"another user answering at the service's socket",
         stand_in{"ok", 1, true, service, another},
         "is answered by uid 991, not by root or the socket's owner (uid 990)"},
    };
    if (geteuid() != 0) {
        GTEST_SKIP() << "the stand-ins and the client take other uids, which needs root";
    }
    scratch_folder folder;
    chmod(folder.path().c_str(), 0777); // where a stand-in of any uid can make its socket
    const std::string encrypted = folder.file("p.ngc.enc");
    varnel_testkit::write_file(encrypted, text_bytes("not read by a stand-in"));
    chmod(encrypted.c_str(), 0644);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string socket = folder.file("key.sock");
        unlink(socket.c_str());
        const pid_t pid = c.service ? start_stand_in(socket, *c.service) : -1;
        const std::string said = ask_key_service(socket, encrypted, operator_uid);
        if (std::string(c.said).rfind("program: ", 0) == 0) {
            EXPECT_EQ(said, c.said);
        } else {
            EXPECT_NE(said.find(c.said), std::string::npos) << said;
        }
        // The client's own refusals name the service.
        if (said.rfind("error: ", 0) == 0 && said.find(" does not decrypt ") == std::string::npos) {
            EXPECT_EQ(said.rfind(client_says + socket + "' ", 0), 0u) << said;
        }
        if (pid > 0) {
            int status = 0;
            waitpid(pid, &status, 0);
        }
    }
}

// What LinuxCNC's own INI reader finds in a text.
std::string ini_value(const std::string& text, const char* tag, const char* section)
{
    scratch_folder folder;
    varnel_testkit::write_file(folder.file("m.ini"), text_bytes(text));
    IniFile ini;
    EXPECT_TRUE(ini.Open(folder.file("m.ini").c_str()));
    const char* found = ini.Find(tag, section);
    return found != nullptr ? found : "(none)";
}

TEST(with_subroutine_folder, puts_the_link_folder_first_and_changes_nothing_else)
{
    struct ini_case {
        const char* name;
        std::string text;
        std::string original;
        std::string path; // SUBROUTINE_PATH as LinuxCNC reads it then
    };
    const std::vector<ini_case> cases = {
        {"no section", "[EMC]\nMACHINE = m\n", "", "/links"},
        {"no newline at the end", "[EMC]\nMACHINE = m", "", "/links"},
        {"a section without it", "[RS274NGC]\nPARAMETER_FILE = p.var\n[EMC]\nMACHINE = m\n", "",
         "/links"},
        {"a path already", "[RS274NGC]\nSUBROUTINE_PATH = a:b\nPARAMETER_FILE = p.var\n", "a:b",
         "/links:a:b"},
        {"an indented heading, last", "[EMC]\nMACHINE = m\n  [RS274NGC]", "", "/links"},
        {"the section twice",
         "[RS274NGC]\nPARAMETER_FILE = p.var\n[RS274NGC]\n"
         "SUBROUTINE_PATH = late\n",
         "", "/links"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string changed =
            varnel_linuxcnc::with_subroutine_folder(c.text, c.original, "/links");
        EXPECT_EQ(ini_value(changed, "SUBROUTINE_PATH", "RS274NGC"), c.path);
        for (const auto& [tag, section] : std::vector<std::pair<const char*, const char*>>{
                 {"MACHINE", "EMC"}, {"PARAMETER_FILE", "RS274NGC"}}) {
            EXPECT_EQ(ini_value(changed, tag, section), ini_value(c.text, tag, section)) << tag;
        }
    }
}

// A machine's folders: its configuration folder (the current one), PROGRAM_PREFIX and two
// SUBROUTINE_PATH folders, each with the files a case puts there.
class machine_folders {
public:
    machine_folders()
    {
        for (const char* name : {"config", "prefix", "sub1", "sub2"}) {
            std::filesystem::create_directory(root_.file(name));
        }
        write_key(root_.file("key"));
        // [VARNEL] first, followed by a longer line, as in the sim's INI: the reader's lookups
        // after KEY_FILE's read on into the buffer that it returned.
        varnel_testkit::write_file(
            root_.file("m.ini"),
            text_bytes("[VARNEL]\nKEY_FILE = " + root_.file("key") +
                       "\n[RS274NGC]\nSUBROUTINE_PATH = " + root_.file("sub1") + ":" +
                       root_.file("sub2") +
                       "\n[DISPLAY]\nPROGRAM_PREFIX = " + root_.file("prefix") + "\n"));
        saved_ = std::filesystem::current_path();
        std::filesystem::current_path(root_.file("config"));
    }
    ~machine_folders() { std::filesystem::current_path(saved_); }

    // The text written is the file's own path, so a link shows which file it came from.
    std::string put(const std::string& folder, const std::string& name,
                    const std::string& key = machine_key)
    {
        const std::string path = root_.file(folder) + "/" + name;
        const std::string text = "(" + path + ")\n";
        if (name.size() > 4 &&
            (name.substr(name.size() - 4) == ".enc" || name.substr(name.size() - 4) == ".ENC")) {
            write_encrypted(path, text, key);
        } else {
            varnel_testkit::write_file(path, text_bytes(text));
        }
        return path;
    }
    std::string ini() const { return root_.file("m.ini"); }

private:
    scratch_folder root_;
    std::filesystem::path saved_;
};

// The link folder's entries and the text each leads to.
std::map<std::string, std::string> links_of(const varnel_linuxcnc::program_store& store)
{
    IniFile ini;
    EXPECT_TRUE(ini.Open(store.interpreter_ini().c_str()));
    const std::string path = ini.Find("SUBROUTINE_PATH", "RS274NGC");
    const std::string folder = path.substr(0, path.find(':'));
    std::map<std::string, std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        EXPECT_TRUE(entry.is_symlink());
        EXPECT_EQ(std::filesystem::read_symlink(entry.path()).string().rfind("/proc/self/fd/", 0),
                  0u);
        found[entry.path().filename().string()] = read_path(entry.path().string());
    }
    return found;
}

TEST(program_store, links_each_encrypted_subroutine_the_interpreter_would_find_first)
{
    struct file {
        const char* folder;
        const char* name;
    };
    struct link_case {
        const char* name;
        std::vector<file> files;
        std::map<std::string, file> wanted; // link name -> the file it decrypts
    };
    const std::vector<link_case> cases = {
        {"in the prefix", {{"prefix", "a.ngc.enc"}}, {{"a.ngc", {"prefix", "a.ngc.enc"}}}},
        {"in the configuration folder",
         {{"config", "a.ngc.enc"}},
         {{"a.ngc", {"config", "a.ngc.enc"}}}},
        {"plaintext in an earlier folder wins", {{"config", "a.ngc"}, {"prefix", "a.ngc.enc"}}, {}},
        {"plaintext later loses",
         {{"sub1", "a.ngc.enc"}, {"sub2", "a.ngc"}},
         {{"a.ngc", {"sub1", "a.ngc.enc"}}}},
        {"plaintext in the same folder wins", {{"sub1", "a.ngc"}, {"sub1", "a.ngc.enc"}}, {}},
        {"the earlier encrypted one",
         {{"prefix", "a.ngc.enc"}, {"sub2", "a.ngc.enc"}},
         {{"a.ngc", {"prefix", "a.ngc.enc"}}}},
        {"any case of .enc", {{"sub2", "b.ngc.ENC"}}, {{"b.ngc", {"sub2", "b.ngc.ENC"}}}},
        {"not a subroutine's name", {{"sub1", "c.nc.enc"}, {"sub1", ".ngc.enc"}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        machine_folders machine;
        std::map<std::string, std::string> wanted;
        for (const auto& f : c.files) {
            machine.put(f.folder, f.name);
        }
        varnel_linuxcnc::program_store store;
        store.configure(machine.ini().c_str());
        store.refresh_subroutines();
        for (const auto& [link, f] : c.wanted) {
            const std::string path =
                machine.ini().substr(0, machine.ini().size() - 5) + f.folder + "/" + f.name;
            wanted[link] = "(" + path + ")\n";
        }
        EXPECT_EQ(links_of(store), wanted);
    }
}

TEST(program_store, follows_the_folders_as_they_change)
{
    machine_folders machine;
    varnel_linuxcnc::program_store store;
    store.configure(machine.ini().c_str());
    const std::string first = machine.put("sub1", "a.ngc.enc");
    store.refresh_subroutines();
    EXPECT_EQ(links_of(store).at("a.ngc"), "(" + first + ")\n");

    // Re-encrypted: another text, decrypted again.
    write_encrypted(first, "(again)\n");
    store.refresh_subroutines();
    EXPECT_EQ(links_of(store).at("a.ngc"), "(again)\n");

    // Under another key: calling it stops the program with the reason.
    write_encrypted(first, "(a program)\n", "another shop's key");
    store.refresh_subroutines();
    const std::string stop = links_of(store).at("a.ngc");
    EXPECT_EQ(stop.rfind("o<a> sub\n(abort, '", 0), 0u) << stop;
    EXPECT_NE(stop.find("or it is not a file this library wrote)\no<a> endsub\n"),
              std::string::npos)
        << stop;

    std::filesystem::remove(first);
    store.refresh_subroutines();
    EXPECT_TRUE(links_of(store).empty());
}

TEST(program_store, opens_a_program_or_one_that_stops_with_the_reason)
{
    machine_folders machine;
    varnel_linuxcnc::program_store store;
    store.configure(machine.ini().c_str());
    const std::string good = machine.put("prefix", "good.ngc.enc");
    std::string name, error;
    ASSERT_TRUE(store.open_program(good, name, error)) << error;
    EXPECT_EQ(read_path(name), "(" + good + ")\n");
    EXPECT_EQ(store.original_name(name), good);
    EXPECT_EQ(store.line_count(good, error), 1);

    const std::string causes = ". Either the machine's key is not the one it was encrypted under, "
                               "or it is not a file this library wrote";
    // A long name makes a reason longer than a line the interpreter reads: the stop keeps the
    // start, which names the file, and the causes.
    for (const std::string& file :
         {std::string("bad.ngc.enc"), std::string(150, 'b') + ".ngc.enc"}) {
        SCOPED_TRACE(file);
        const std::string bad = machine.put("prefix", file, "another shop's key");
        EXPECT_FALSE(store.open_program(bad, name, error));
        EXPECT_EQ(error.rfind("'" + bad + "' does not decrypt to a program: ", 0), 0u) << error;
        EXPECT_EQ(error.substr(error.size() - causes.size()), causes) << error;
        const std::string stop = read_path(name);
        if (error.size() <= 240) {
            EXPECT_EQ(stop, "(abort, " + error + ")\nm2\n");
        } else {
            EXPECT_EQ(stop.rfind("(abort, " + error.substr(0, 60), 0), 0u) << stop;
            EXPECT_NE(stop.find("..."), std::string::npos) << stop;
            EXPECT_NE(stop.find(causes + ")\nm2\n"), std::string::npos) << stop;
        }
        EXPECT_LT(stop.find('\n'), 254u) << stop;
        EXPECT_EQ(store.original_name(name), bad);
        EXPECT_EQ(store.line_count(bad, error), -1);
    }
}

TEST(program_store, counts_lines_as_the_interpreter_numbers_them)
{
    const std::vector<std::pair<std::string, long>> cases = {
        {"G0 X0\n", 1}, {"G0 X0\nG1 X1", 2}, {"%\n\n%\n", 3}, {"\n", 1}};
    machine_folders machine;
    varnel_linuxcnc::program_store store;
    store.configure(machine.ini().c_str());
    scratch_folder folder;
    int n = 0;
    for (const auto& [text, lines] : cases) {
        SCOPED_TRACE(text);
        const std::string path = folder.file(std::to_string(++n) + ".ngc.enc");
        write_encrypted(path, text);
        std::string error;
        EXPECT_EQ(store.line_count(path, error), lines) << error;
    }
}

TEST(program_store, reads_one_key_or_none)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"[EMC]\nMACHINE = m\n", "the INI file names no [VARNEL]KEY_FILE or KEY_SOCKET"},
        {"[VARNEL]\nKEY_FILE = k\nKEY_SOCKET = s\n",
         "the INI file names both [VARNEL]KEY_FILE and KEY_SOCKET; give one"},
    };
    scratch_folder folder;
    write_encrypted(folder.file("p.ngc.enc"), "G0 X0\n");
    for (const auto& [ini, reason] : cases) {
        SCOPED_TRACE(ini);
        varnel_testkit::write_file(folder.file("m.ini"), text_bytes(ini));
        varnel_linuxcnc::program_store store;
        store.configure(folder.file("m.ini").c_str());
        std::string name, error;
        EXPECT_FALSE(store.open_program(folder.file("p.ngc.enc"), name, error));
        EXPECT_NE(error.find(reason), std::string::npos) << error;
    }
}

} // namespace
