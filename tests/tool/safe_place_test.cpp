// The tool's trust rule (safe_place) at its seam: first on the facts alone, then through the
// openers on a tree of folders that a second user of the machine could have arranged.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "safe_place.h"
#include "testkit/files.h"

namespace {

using namespace varnelcrypt::safe_place;

constexpr std::uint32_t runner = 1000;
constexpr std::uint32_t other = 54321;

struct rule_case {
    const char* name;
    purpose use;
    folder_facts folder;
    entry_facts entry;
    const char* refused; // a part of the refusal, or nullptr when the entry may serve
};

TEST(trust_rule, decides_by_folder_owner_mode_sticky_bit_type_and_links)
{
    const std::uint32_t file = S_IFREG, fifo = S_IFIFO, device = S_IFCHR, folder = S_IFDIR;
    const rule_case rows[] = {
        // Data is data, whoever wrote it; what someone else could have placed is not read.
        {"someone's file in a shared folder",
         purpose::input,
         {0, 0777, true},
         {other, file | 0644, 1},
         nullptr},
        {"our file with another name there",
         purpose::input,
         {0, 0777, true},
         {runner, file | 0600, 2},
         "hard links"},
        {"our file with another name in our folder",
         purpose::input,
         {runner, 0755, true},
         {runner, file | 0600, 2},
         nullptr},
        {"root's file with another name in a sticky folder",
         purpose::input,
         {0, 01777, true},
         {0, file | 0600, 2},
         "hard links"},
        {"someone's FIFO in a shared folder",
         purpose::input,
         {0, 0777, true},
         {other, fifo | 0666, 1},
         "it is a FIFO"},
        {"our FIFO in our folder",
         purpose::input,
         {runner, 0700, true},
         {runner, fifo | 0600, 1},
         nullptr},
        {"our FIFO in a sticky folder",
         purpose::input,
         {0, 01777, true},
         {runner, fifo | 0600, 1},
         nullptr},
        {"someone's FIFO in a sticky folder",
         purpose::input,
         {0, 01777, true},
         {other, fifo | 0600, 1},
         "it is a FIFO"},
        {"a device in a group-writable folder (an ACL's mask)",
         purpose::input,
         {0, 0775, true},
         {0, device | 0666, 1},
         "it is a device"},
        {"our FIFO in our folder reached through a shared one",
         purpose::input,
         {runner, 0755, false},
         {runner, fifo | 0600, 1},
         "reached through one"},
        {"our FIFO in another user's folder",
         purpose::input,
         {other, 0755, true},
         {runner, fifo | 0600, 1},
         "folder of another user's"},
        {"a folder", purpose::input, {0, 0755, true}, {0, folder | 0755, 2}, "it is a directory"},
        // A key must be ours, unchangeable by others, and placed by us.
        {"our key in our folder",
         purpose::key,
         {runner, 0700, true},
         {runner, file | 0600, 1},
         nullptr},
        {"root's key for the runner", purpose::key, {0, 0755, true}, {0, file | 0640, 1}, nullptr},
        {"someone's key in our folder",
         purpose::key,
         {runner, 0700, true},
         {other, file | 0600, 1},
         "belongs to another user"},
        {"a key others may write",
         purpose::key,
         {runner, 0700, true},
         {runner, file | 0620, 1},
         "others may write in it (mode 0620)"},
        {"our key in a shared folder",
         purpose::key,
         {runner, 0777, true},
         {runner, file | 0600, 1},
         "so someone else could have put it there"},
        {"our key in a sticky folder",
         purpose::key,
         {0, 01777, true},
         {runner, file | 0600, 1},
         nullptr},
        {"our key with another name in a sticky folder",
         purpose::key,
         {0, 01777, true},
         {runner, file | 0600, 2},
         "so someone else could have put it there"},
        {"a key through a pipe of ours",
         purpose::key,
         {runner, 0500, true},
         {runner, fifo | 0600, 1},
         nullptr},
        // A library also needs a folder that no one else may write in at all.
        {"root's library in root's folder",
         purpose::library,
         {0, 0755, true},
         {0, file | 0755, 1},
         nullptr},
        {"our library in a sticky folder",
         purpose::library,
         {0, 01777, true},
         {runner, file | 0755, 1},
         "folder that others may write in"},
        {"someone's library",
         purpose::library,
         {0, 0755, true},
         {other, file | 0755, 1},
         "belongs to another user"},
        {"a library others may write",
         purpose::library,
         {0, 0755, true},
         {0, file | 0775, 1},
         "others may write in it"},
        {"a FIFO for a library",
         purpose::library,
         {0, 0755, true},
         {0, fifo | 0644, 1},
         "not a regular file"},
        // A service's key is a key that no one else may read either.
        {"a service's key, its own alone",
         purpose::private_key,
         {0, 0755, true},
         {runner, file | 0600, 1},
         nullptr},
        {"a service's key that its group may read (or an ACL's mask)",
         purpose::private_key,
         {0, 0755, true},
         {runner, file | 0640, 1},
         "others may read it (mode 0640)"},
        {"a service's key that all may read",
         purpose::private_key,
         {0, 0755, true},
         {runner, file | 0604, 1},
         "others may read it (mode 0604)"},
        {"a service's key that others may write",
         purpose::private_key,
         {0, 0755, true},
         {runner, file | 0620, 1},
         "others may write in it"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string why = refusal(row.use, row.folder, row.entry, runner);
        if (row.refused == nullptr) {
            EXPECT_EQ(why, "");
        } else {
            EXPECT_NE(why.find(row.refused), std::string::npos) << why;
        }
    }
    // Root's runs: a file of another user's is no key of root's.
    EXPECT_NE(refusal(purpose::key, {0, 0755, true}, {runner, S_IFREG | 0600, 1}, 0)
                  .find("belongs to another user"),
              std::string::npos);
}

TEST(trust_rule, a_walk_enters_any_folder_takes_files_and_leaves_out_the_rest)
{
    struct walk_case {
        const char* name;
        entry_facts entry;
        walk_step step;
        const char* why; // for what it leaves out
    } rows[] = {
        {"our folder", {runner, S_IFDIR | 0755, 2}, walk_step::enter, nullptr},
        {"another user's folder", {other, S_IFDIR | 0777, 2}, walk_step::enter, nullptr},
        {"someone's file", {other, S_IFREG | 0644, 1}, walk_step::take, nullptr},
        {"our file with other names", {runner, S_IFREG | 0600, 3}, walk_step::take, nullptr},
        {"our link", {runner, S_IFLNK | 0777, 1}, walk_step::leave_out, "a symbolic link"},
        {"someone's link", {other, S_IFLNK | 0777, 1}, walk_step::leave_out, "never follows"},
        {"a FIFO", {runner, S_IFIFO | 0600, 1}, walk_step::leave_out, "a FIFO"},
        {"a device", {0, S_IFCHR | 0666, 1}, walk_step::leave_out, "a device"},
        {"a socket", {runner, S_IFSOCK | 0755, 1}, walk_step::leave_out, "not a regular file"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string why;
        EXPECT_EQ(step_of(row.entry, why), row.step);
        if (row.why != nullptr) {
            EXPECT_NE(why.find(row.why), std::string::npos) << why;
        }
    }
}

TEST(trust_rule, a_listening_socket_goes_only_where_no_one_else_can_put_one)
{
    struct socket_case {
        const char* name;
        folder_facts folder;
        std::optional<entry_facts> entry;
        const char* refused;
    };
    const std::uint32_t socket = S_IFSOCK;
    const socket_case rows[] = {
        {"a new one in root's folder", {0, 0755, true}, std::nullopt, nullptr},
        {"a new one in our folder", {runner, 0750, true}, std::nullopt, nullptr},
        {"ours, left there", {runner, 0755, true}, entry_facts{runner, socket | 0600, 1}, nullptr},
        {"in a sticky folder", {0, 01777, true}, std::nullopt, "folder that others may write in"},
        {"in a folder another user may write through an ACL",
         {0, 0775, true},
         std::nullopt,
         "folder that others may write in"},
        {"in another user's folder", {other, 0755, true}, std::nullopt, "folder of another user's"},
        {"past a shared folder", {runner, 0755, false}, std::nullopt, "reached through one"},
        {"someone's socket",
         {runner, 0755, true},
         entry_facts{other, socket | 0600, 1},
         "belongs to another user (54321)"},
        {"a file at the name",
         {runner, 0755, true},
         entry_facts{runner, S_IFREG | 0600, 1},
         "something other than a socket"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string why =
            socket_refusal(row.folder, row.entry ? &*row.entry : nullptr, runner);
        if (row.refused == nullptr) {
            EXPECT_EQ(why, "");
        } else {
            EXPECT_NE(why.find(row.refused), std::string::npos) << why;
        }
    }
}

// A tree of folders such as a second user could arrange around root's private files.
class shared_server : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = folder_.path().string();
        ASSERT_EQ(chmod(root_.c_str(), 0700), 0);
        make_folder("private", 0700);
        write("private/secret.enc", "the ciphertext of a root-only program");
        write("private/victim", "a file no run may touch");
        write("private/key", "the shop's key", 0600);
        write("private/key-readable", "the shop's key", 0644);
        write("private/key-writable", "the shop's key", 0666);
        ASSERT_EQ(mkfifo(path("private/fifo").c_str(), 0600), 0);
        make_folder("shared", 0777);
        link("../private/secret.enc", "shared/in.enc");
        link("../private", "shared/folder");
        link("../private/victim", "shared/out-link");
        link("../private/victim", "private/out-link");
        ASSERT_EQ(mkfifo(path("shared/fifo").c_str(), 0666), 0);
        ASSERT_EQ(::link(path("private/secret.enc").c_str(), path("shared/hard.enc").c_str()), 0);
        write("shared/dropped.nc", "a program another user dropped");
        write("shared/key", "a key someone put there", 0600);
        make_folder("shared/sub", 0755);
        link("../../private/secret.enc", "shared/sub/in.enc");
        make_folder("sticky", 01777);
        link("../private/secret.enc", "sticky/mine.enc");
        write("sticky/key", "the runner's key", 0600);
        make_folder("acl", 0755);
        link("../private/secret.enc", "acl/in.enc");
        if (geteuid() == 0) {
            ASSERT_EQ(chown(path("shared/dropped.nc").c_str(), other, other), 0);
            write("private/others-key", "a key of another user's", 0600);
            ASSERT_EQ(chown(path("private/others-key").c_str(), other, other), 0);
            link("../private/secret.enc", "sticky/theirs.enc");
            ASSERT_EQ(lchown(path("sticky/theirs.enc").c_str(), other, other), 0);
        }
        // A writer of the FIFOs, so that a reader that waits for one does not wait forever.
        for (const char* fifo : {"private/fifo", "shared/fifo"}) {
            writers_.push_back(open(path(fifo).c_str(), O_RDWR | O_NONBLOCK));
            ASSERT_GE(writers_.back(), 0);
        }
    }

    void TearDown() override
    {
        for (const int fd : writers_) {
            close(fd);
        }
        remove_long_chain();
    }

    std::string path(const std::string& name) const { return root_ + "/" + name; }

    void make_folder(const std::string& name, mode_t mode)
    {
        ASSERT_EQ(mkdir(path(name).c_str(), 0700), 0);
        ASSERT_EQ(chmod(path(name).c_str(), mode), 0);
    }

    void write(const std::string& name, const std::string& content, mode_t mode = 0644)
    {
        varnel_testkit::write_file(path(name),
                                   varnel_testkit::bytes(content.begin(), content.end()));
        ASSERT_EQ(chmod(path(name).c_str(), mode), 0);
    }

    void link(const std::string& target, const std::string& name)
    {
        ASSERT_EQ(symlink(target.c_str(), path(name).c_str()), 0);
    }

    // Lets another user write in acl/ through an ACL entry alone (its mode stays 0755). False
    // where the file system keeps no ACLs.
    bool grant_acl()
    {
        struct entry {
            std::uint16_t tag, permissions;
            std::uint32_t id;
        };
        struct {
            std::uint32_t version = 2;
            entry entries[5] = {{0x01, 7, UINT32_MAX},
                                {0x02, 7, other},
                                {0x04, 5, UINT32_MAX},
                                {0x10, 7, UINT32_MAX},
                                {0x20, 5, UINT32_MAX}};
        } acl;
        return setxattr(path("acl").c_str(), "system.posix_acl_access", &acl, sizeof acl, 0) == 0;
    }

    // A file and a key at the end of a path longer than PATH_MAX, made one folder at a time.
    std::string long_chain()
    {
        int at = open(root_.c_str(), O_RDONLY | O_DIRECTORY);
        std::string chain = root_;
        const std::string part(200, 'd');
        while (chain.size() <= PATH_MAX) {
            EXPECT_EQ(mkdirat(at, part.c_str(), 0700), 0);
            const int next = openat(at, part.c_str(), O_RDONLY | O_DIRECTORY);
            close(at);
            at = next;
            chain += "/" + part;
            ++depth_;
        }
        for (const char* name : {"in.enc", "key"}) {
            const int fd = openat(at, name, O_WRONLY | O_CREAT | O_EXCL, 0600);
            EXPECT_EQ(::write(fd, "long", 4), 4);
            close(fd);
        }
        close(at);
        return chain;
    }

    void remove_long_chain()
    {
        const std::string part(200, 'd');
        for (; depth_ > 0; --depth_) {
            int at = open(root_.c_str(), O_RDONLY | O_DIRECTORY);
            for (int i = 1; i < depth_; ++i) {
                const int next = openat(at, part.c_str(), O_RDONLY | O_DIRECTORY);
                close(at);
                at = next;
            }
            const int last = openat(at, part.c_str(), O_RDONLY | O_DIRECTORY);
            unlinkat(last, "in.enc", 0);
            unlinkat(last, "key", 0);
            close(last);
            unlinkat(at, part.c_str(), AT_REMOVEDIR);
            close(at);
        }
    }

    varnel_testkit::scratch_folder folder_;
    std::string root_;
    std::vector<int> writers_;
    int depth_ = 0;
};

struct open_case {
    const char* name;
    std::string path;
    const char* refused; // nullptr: opened
    bool needs_root = false;
};

TEST_F(shared_server, inputs_open_only_where_the_rule_allows)
{
    const bool acl = grant_acl();
    const std::string chain = long_chain();
    const std::vector<open_case> rows = {
        {"a file in a private folder", path("private/secret.enc"), nullptr},
        {"someone's file in a shared folder", path("shared/dropped.nc"), nullptr, true},
        {"a link in a shared folder", path("shared/in.enc"),
         "the symbolic link 'in.enc' is in a folder that others may write in"},
        {"a link on the way", path("shared/folder/secret.enc"),
         "the symbolic link 'folder' is in a folder that others may write in"},
        {"a link past a shared folder", path("shared/sub/in.enc"),
         "the symbolic link 'in.enc' is in a folder reached through one"},
        {"a FIFO in a shared folder", path("shared/fifo"), "it is a FIFO"},
        {"our FIFO in a private folder", path("private/fifo"), nullptr},
        {"a hard link to a private file", path("shared/hard.enc"), "hard links"},
        {"our link in a sticky folder", path("sticky/mine.enc"), nullptr},
        {"someone's link in a sticky folder", path("sticky/theirs.enc"),
         "the symbolic link 'theirs.enc' is in a folder that others may write in", true},
        {"a link in a folder another user may write through an ACL", path("acl/in.enc"),
         acl ? "the symbolic link 'in.enc' is in a folder that others may write in" : nullptr},
        {"a file past PATH_MAX", chain + "/in.enc", nullptr},
        {"a folder", path("private"), "it is a directory"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.needs_root && geteuid() != 0) {
            continue; // files of another user's need root to make
        }
        varnelcrypt::platform::file opened;
        std::shared_ptr<const held_place> place;
        std::string error;
        const bool ok = open_input(row.path, opened, place, error);
        if (row.refused == nullptr) {
            ASSERT_TRUE(ok) << error;
            EXPECT_TRUE(still_named(*place, opened));
        } else {
            EXPECT_FALSE(ok);
            EXPECT_NE(error.find(row.refused), std::string::npos) << error;
        }
    }
    if (!acl) {
        std::printf("no ACLs on this file system: the ACL row tested only that a link opens\n");
    }
}

TEST_F(shared_server, a_key_file_must_be_ours_and_placed_by_us)
{
    const std::vector<open_case> rows = {
        {"our key in a private folder", path("private/key"), nullptr},
        {"a key others may read", path("private/key-readable"), nullptr},
        {"a key others may write", path("private/key-writable"), "others may write in it"},
        {"a key in a shared folder", path("shared/key"), "someone else could have put it there"},
        {"a key through a link in a shared folder", path("shared/folder/key"),
         "the symbolic link 'folder'"},
        {"our key in a sticky folder", path("sticky/key"), nullptr},
        {"someone's key in a private folder", path("private/others-key"), "belongs to another user",
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.needs_root && geteuid() != 0) {
            continue;
        }
        varnelcrypt::platform::file opened;
        std::string warning, error;
        const bool ok = open_key_file(row.path, opened, warning, error);
        if (row.refused == nullptr) {
            ASSERT_TRUE(ok) << error;
            const bool readable = row.path == path("private/key-readable");
            EXPECT_EQ(warning.find("may be read by others (mode 0644)") != std::string::npos,
                      readable)
                << warning;
        } else {
            EXPECT_FALSE(ok);
            EXPECT_NE(error.find(row.refused), std::string::npos) << error;
        }
    }
}

TEST_F(shared_server, out_names_what_writing_it_could_touch)
{
    const std::string chain = long_chain();
    const auto id_of_file = [](const std::string& name) {
        struct stat info;
        EXPECT_EQ(stat(name.c_str(), &info), 0) << name;
        return file_id{static_cast<std::uint64_t>(info.st_dev),
                       static_cast<std::uint64_t>(info.st_ino)};
    };
    const file_id victim = id_of_file(path("private/victim"));
    struct out_case {
        const char* name;
        std::string path;
        target_kind kind;
        bool names_victim;
        bool placed_by_us; // a file that may stand for an earlier output of ours (-u)
    };
    const out_case rows[] = {
        // Someone else's link is replaced, never followed, so its end is not OUT's.
        {"a link in a shared folder", path("shared/out-link"), target_kind::regular, false, false},
        {"our link in a private folder", path("private/out-link"), target_kind::regular, true,
         false},
        {"someone's FIFO", path("shared/fifo"), target_kind::regular, false, false},
        {"our FIFO", path("private/fifo"), target_kind::stream, false, false},
        {"nothing there yet", path("private/new"), target_kind::missing, false, false},
        {"a file in a private folder", path("private/secret.enc"), target_kind::regular, false,
         true},
        {"our file in a sticky folder", path("sticky/key"), target_kind::regular, false, true},
        {"a file in a shared folder", path("shared/dropped.nc"), target_kind::regular, false,
         false},
        {"a hard link in a shared folder", path("shared/hard.enc"), target_kind::regular, false,
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        target_info target;
        std::string error;
        ASSERT_TRUE(inspect_target(row.path, target, error)) << error;
        EXPECT_EQ(target.kind, row.kind);
        EXPECT_EQ(target.placed_by_us, row.placed_by_us);
        bool named = false;
        for (const auto& name : target.names) {
            named = named || name == victim;
        }
        EXPECT_EQ(named, row.names_victim);
    }
    // Past PATH_MAX the key file is still known as OUT, through the folders held.
    varnelcrypt::platform::file key;
    std::string warning, error;
    ASSERT_TRUE(open_key_file(chain + "/key", key, warning, error)) << error;
    file_id key_id;
    ASSERT_TRUE(id_of(key, key_id));
    target_info target;
    ASSERT_TRUE(inspect_target(chain + "/key", target, error)) << error;
    ASSERT_EQ(target.names.size(), 1u);
    EXPECT_TRUE(target.names.front() == key_id);
}

bool any_name(const std::string&)
{
    return true;
}

TEST_F(shared_server, a_walk_follows_no_link_and_reads_no_fifo)
{
    make_folder("walk", 0755);
    make_folder("walk/sub", 0755);
    write("walk/a.enc", "a");
    write("walk/sub/b.enc", "b");
    link("../private/secret.enc", "walk/link.enc");
    link("../private", "walk/folder");
    ASSERT_EQ(mkfifo(path("walk/fifo").c_str(), 0600), 0);
    const bool root = geteuid() == 0;
    if (root) {
        // Another user's folder is walked, and what is in it judged as placed by them.
        make_folder("walk/theirs", 0755);
        write("walk/theirs/their.enc", "theirs");
        ASSERT_EQ(::link(path("private/secret.enc").c_str(), path("walk/theirs/hard.enc").c_str()),
                  0);
        ASSERT_EQ(chown(path("walk/theirs").c_str(), other, other), 0);
    }
    std::vector<walked_file> files;
    std::vector<walk_note> left, unread;
    std::string error;
    ASSERT_TRUE(walk_folder(path("walk"), any_name, files, left, unread, error)) << error;
    std::vector<std::string> found;
    for (const auto& file : files) {
        found.push_back(file.path);
    }
    std::vector<std::string> expected = {path("walk/a.enc"), path("walk/sub/b.enc")};
    if (root) {
        expected.insert(expected.end(),
                        {path("walk/theirs/hard.enc"), path("walk/theirs/their.enc")});
    }
    EXPECT_EQ(found, expected);
    ASSERT_EQ(left.size(), 3u);
    EXPECT_EQ(left[0].path, path("walk/fifo"));
    EXPECT_NE(left[0].why.find("a FIFO"), std::string::npos);
    EXPECT_EQ(left[1].path, path("walk/folder"));
    EXPECT_EQ(left[2].path, path("walk/link.enc"));
    EXPECT_NE(left[2].why.find("a symbolic link, which a recursive walk never follows"),
              std::string::npos);
    EXPECT_TRUE(unread.empty());
    ASSERT_GE(files.size(), 2u);
    EXPECT_EQ(files[1].folders, std::vector<std::string>{"sub"});
    if (root) {
        // What the walk found is opened as any input: a hard link there is not read.
        varnelcrypt::platform::file opened;
        std::shared_ptr<const held_place> place;
        EXPECT_FALSE(open_input(path("walk/theirs/hard.enc"), opened, place, error));
        EXPECT_NE(error.find("hard links"), std::string::npos) << error;
        EXPECT_TRUE(open_input(path("walk/theirs/their.enc"), opened, place, error)) << error;
    }
    // A folder reached through someone else's link is not walked.
    EXPECT_FALSE(walk_folder(path("shared/folder"), any_name, files, left, unread, error));
    EXPECT_NE(error.find("the symbolic link 'folder'"), std::string::npos) << error;
}

TEST_F(shared_server, output_folders_are_made_in_the_folder_held_through_no_link_of_others)
{
    link("../acl", "private/to-acl");
    struct folder_case {
        const char* name;
        const char* in;
        const char* sub;
        const char* refused; // nullptr: held
    } rows[] = {
        {"a new folder in a shared one", "shared", "new", nullptr},
        {"a folder there already", "shared", "sub", nullptr},
        {"someone's link to a private folder", "shared", "folder",
         "the symbolic link 'folder' is in a folder that others may write in"},
        {"our link to a folder of ours", "private", "to-acl", nullptr},
        {"a file of that name", "shared", "dropped.nc", "File exists"},
        {"the folder above", "shared", "..", "Invalid argument"},
        {"a path", "shared", "sub/deeper", "Invalid argument"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::shared_ptr<const held_place> top, held;
        std::string error;
        ASSERT_TRUE(hold_folder(path(row.in), top, error)) << error;
        const bool ok = hold_subfolder(top, row.sub, path(row.in) + "/" + row.sub, held, error);
        if (row.refused != nullptr) {
            EXPECT_FALSE(ok);
            EXPECT_NE(error.find(row.refused), std::string::npos) << error;
            continue;
        }
        ASSERT_TRUE(ok) << error;
        // Outputs go into it by their names alone.
        target_info target;
        ASSERT_TRUE(inspect_target_in(held, "out.nc", "out.nc", target, error)) << error;
        temporary_file written;
        ASSERT_TRUE(written.create_beside(target, false, error)) << error;
        ASSERT_TRUE(written.commit(0600, error)) << error;
        struct stat made;
        EXPECT_EQ(stat((path(row.in) + "/" + row.sub + "/out.nc").c_str(), &made), 0);
    }
    struct stat victim;
    ASSERT_EQ(lstat(path("private/out.nc").c_str(), &victim), -1);
}

TEST_F(shared_server, a_temporary_has_no_name_until_it_is_committed_in_place)
{
    target_info target;
    std::string error;
    ASSERT_TRUE(inspect_target(path("shared/out.nc"), target, error)) << error;
    const auto names_in_shared = [&] {
        const std::filesystem::directory_iterator entries(path("shared"));
        return static_cast<std::size_t>(std::distance(begin(entries), end(entries)));
    };
    const std::size_t before = names_in_shared();
    {
        temporary_file written;
        ASSERT_TRUE(written.create_beside(target, true, error)) << error;
        ASSERT_TRUE(written.contents().write_all("G01 X1\n", 7));
        EXPECT_EQ(names_in_shared(), before);
        ASSERT_TRUE(written.commit(0640, error)) << error;
    }
    EXPECT_EQ(names_in_shared(), before + 1);
    struct stat placed;
    ASSERT_EQ(stat(path("shared/out.nc").c_str(), &placed), 0);
    EXPECT_EQ(placed.st_size, 7);
    EXPECT_EQ(placed.st_mode & 07777, 0640u);
    {
        // Given up, it leaves nothing.
        temporary_file dropped;
        ASSERT_TRUE(dropped.create_beside(target, true, error)) << error;
        ASSERT_TRUE(dropped.contents().write_all("G01 X2\n", 7));
    }
    EXPECT_EQ(names_in_shared(), before + 1);
}

} // namespace
