// Removing a finished assignment from the work file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include "temp_dir_test.h"
#include "work/work.h"

namespace {

namespace fs = std::filesystem;

class DropAssignment : public temp_dir_test {
protected:
    static void write(const std::string& name, const std::string& text) {
        std::ofstream(name, std::ios::binary) << text;
    }
    static std::string read(const std::string& name) {
        std::ifstream in(name, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Runs drop_assignment and keeps its standard error.
    int drop(const std::string& file, int exponent) {
        testing::internal::CaptureStderr();
        int r = drop_assignment(file.c_str(), exponent);
        err_ = testing::internal::GetCapturedStderr();
        return r;
    }
    std::string err_;
};

const std::string A = "Pfactor=1,2,968819,-1,72,2\n";
const std::string B = "Pfactor=1,2,1000003,-1,72,2\n";
const std::string A2 = "Pminus1=1,2,968819,-1,20000,124000\n";

std::string chomp(const std::string& line) { return line.substr(0, line.size() - 1); }

struct drop_case {
    const char* name;
    std::string before;
    int exponent;
    std::string after;
};

TEST_F(DropAssignment, RemovesTheLineAndTheCommentsThatBelongToIt) {
    const std::string long_line = "# " + std::string(198, 'z');  // read as 131 characters and the rest
    const drop_case cases[] = {
        {"header and blank line stay", "# header\n\n# about A\n" + A + B, 968819, "# header\n\n" + B},
        {"comment above B goes with B", A + "# about B\n" + B, 1000003, A},
        {"only A goes", A + "# about B\n" + B, 968819, "# about B\n" + B},
        {"comment without a blank line above stays", "# about A\n" + A + B, 968819, "# about A\n" + B},
        {"from the first blank line on", "# top\n\n# one\n\n# two\n" + A, 968819, "# top\n\n"},
        {"a rejected line above stays", A + "Pfactor=1,2,5,-1\n\n" + B, 1000003, A + "Pfactor=1,2,5,-1\n"},
        {"another program's work above stays with its comment",
         A + "# about the test\nTest=1,2,1000033,-1\n# about B\n" + B, 1000003,
         A + "# about the test\nTest=1,2,1000033,-1\n"},
        {"lines after it are kept", A + "\n# tail\n", 968819, "\n# tail\n"},
        {"only the first of two lines", A + B + A2, 968819, B + A2},
        {"last line without a line end", A + "Pfactor=1,2,1000003,-1,72,2", 968819, B},
        {"an over-long line stays whole", long_line + "\n" + B + A, 968819, long_line + "\n" + B},
        {"vet checks do not apply", "Pfactor=1,2,7919,-1\n" + A, 7919, A},
        {"CRLF lines are written back with line feeds", "# c\r\n\r\n" + A, 968819, "# c\n\n"},
        {"CR-only line ends are line ends", "# c\r\r" + chomp(A) + "\r" + chomp(B) + "\r", 968819, "# c\n\n" + B},
        {"a byte-order mark stays before the first line", "\xEF\xBB\xBF" + A + B, 968819, "\xEF\xBB\xBF" + B},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write("worktodo.txt", c.before);
        EXPECT_EQ(drop("worktodo.txt", c.exponent), 0);
        EXPECT_EQ(err_, "");
        EXPECT_EQ(read("worktodo.txt"), c.after);
        EXPECT_FALSE(fs::exists("__worktodo__.tmp"));
    }
}

// Work files that share a folder have copies of their own: one process's copy
// is never truncated or moved by another's drop.
TEST_F(DropAssignment, TheCopyIsNamedAfterTheWorkFile) {
    for (const auto& [name, tmp] : {std::pair<std::string, std::string>{"worktodo.txt", "__worktodo__.tmp"},
                                    {"mywork.txt", "__mywork__.tmp"},
                                    {"mywork", "__mywork__.work.tmp"},
                                    {"mywork.dat", "__mywork.dat__.work.tmp"},
                                    {".txt", "__.txt__.work.tmp"}})
        EXPECT_EQ(tmp_work_file_name(name), tmp) << name;
    write("worktodo.txt", A + B);
    write("__worktodo__.tmp", "another process's copy\n");
    write("mywork.txt", A + B);
    EXPECT_EQ(drop("mywork.txt", 968819), 0);
    EXPECT_EQ(read("mywork.txt"), B);
    EXPECT_EQ(read("__worktodo__.tmp"), "another process's copy\n");
    EXPECT_EQ(read("worktodo.txt"), A + B);
    EXPECT_FALSE(fs::exists("__mywork__.tmp"));
}

// A line the work loop passes over is neither dropped nor the start of the block
// that goes with a later line of its exponent.
TEST_F(DropAssignment, PassedOverLinesStay) {
    const std::string forced = "Pfactor=1,2,968819,-1,72,2,4096K\n";
    const passed_lines passed = {forced.substr(0, forced.size() - 1)};
    write("worktodo.txt", forced + "# about A2\n" + A2 + B);
    testing::internal::CaptureStderr();
    EXPECT_EQ(drop_assignment("worktodo.txt", 968819, &passed), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(read("worktodo.txt"), forced + B);
}

// The line run is the one that goes: a line of the same exponent above it (one
// added while it ran, say) stays.
TEST_F(DropAssignment, TheLineThatRanGoes) {
    write("worktodo.txt", A + "# about A2\n" + A2 + B);
    EXPECT_EQ(drop_assignment("worktodo.txt", 968819, nullptr, chomp(A2).c_str()), 0);
    EXPECT_EQ(read("worktodo.txt"), A + B);
    testing::internal::CaptureStderr();
    EXPECT_EQ(drop_assignment("worktodo.txt", 968819, nullptr, chomp(A2).c_str()), 5);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(read("worktodo.txt"), A + B);
    EXPECT_EQ(count_work_lines("worktodo.txt", chomp(B)), 1);
    write("worktodo.txt", B + "\xEF\xBB\xBF" + A + "\r" + B);
    EXPECT_EQ(count_work_lines("worktodo.txt", chomp(B)), 2);
    EXPECT_EQ(count_work_lines("missing.txt", chomp(B)), -1);
}

TEST_F(DropAssignment, NotFoundLeavesTheFileAsItWas) {
    const std::string text = "# c\n" + A + "Pfactor=1,2,1000003,-1,0,2\n";  // B's line is invalid here
    write("worktodo.txt", text);
    EXPECT_EQ(drop("worktodo.txt", 1000003), 5);
    EXPECT_EQ(err_, "Assignment M1000003 completed but not found in workfile\n\n");
    EXPECT_EQ(read("worktodo.txt"), text);
    EXPECT_FALSE(fs::exists("__worktodo__.tmp"));
}

// The link stays a link; the file it points to (through a relative link in
// another folder) loses the line, and the copy is made and removed there.
TEST_F(DropAssignment, SymlinkedWorkFileIsUpdatedWhereItPoints) {
    fs::create_directories("queue/real");
    write("queue/real/work.txt", A + B);
    fs::create_symlink("real/work.txt", "queue/link.txt");
    fs::create_symlink("queue/link.txt", "worktodo.txt");
    EXPECT_EQ(drop("worktodo.txt", 968819), 0);
    EXPECT_EQ(err_, "");
    EXPECT_TRUE(fs::is_symlink("worktodo.txt"));
    EXPECT_TRUE(fs::is_symlink("queue/link.txt"));
    EXPECT_EQ(read("queue/real/work.txt"), B);
    EXPECT_FALSE(fs::exists("__worktodo__.tmp"));
    EXPECT_FALSE(fs::exists("queue/real/__worktodo__.tmp"));
    EXPECT_EQ(work_file_target("worktodo.txt"), fs::canonical("queue/real/work.txt").string());
    EXPECT_EQ(work_file_target("queue/real/work.txt"), "queue/real/work.txt");
}

TEST_F(DropAssignment, WorkFileInAnotherDirectory) {
    fs::create_directory("sub");
    write("sub/w.txt", A + B);
    EXPECT_EQ(drop("sub/w.txt", 1000003), 0);
    EXPECT_EQ(read("sub/w.txt"), A);
    EXPECT_FALSE(fs::exists("sub/__worktodo__.tmp"));
}

TEST_F(DropAssignment, FailuresKeepTheWorkFile) {
    EXPECT_EQ(drop("missing.txt", 968819), 3);
    EXPECT_EQ(err_, "Can't open workfile missing.txt\n\n");

    write("worktodo.txt", A + B);
    // The temporary file cannot be created.
    fs::create_directory("__worktodo__.tmp");
    EXPECT_EQ(drop("worktodo.txt", 968819), 4);
    EXPECT_EQ(err_, "Can't open tmp workfile\n\n");
    EXPECT_EQ(read("worktodo.txt"), A + B);
    fs::remove("__worktodo__.tmp");

    // The copy cannot be written in full (a full disk): it must not replace the work file.
    fs::create_symlink("/dev/full", "__worktodo__.tmp");
    EXPECT_EQ(drop("worktodo.txt", 968819), 4);
    EXPECT_EQ(err_, "Can't write tmp workfile\n\n");
    EXPECT_EQ(read("worktodo.txt"), A + B);
    EXPECT_FALSE(fs::exists(fs::symlink_status("__worktodo__.tmp"))) << "the unusable copy is removed";

    // A work file that cannot be read is not taken for an empty one.
    fs::create_directory("dir.txt");
    EXPECT_EQ(drop("dir.txt", 968819), 3);
    EXPECT_TRUE(fs::is_directory("dir.txt"));
    EXPECT_FALSE(fs::exists("__worktodo__.tmp"));
}

// The copy is made beside the work file, so a work file on another file system
// than the working folder is replaced by a rename all the same.
TEST_F(DropAssignment, WorkFileOnAnotherFileSystem) {
    struct stat here {}, shm {};
    if (stat(".", &here) != 0 || stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev)
        GTEST_SKIP() << "needs /dev/shm on another file system";
    char tmpl[] = "/dev/shm/veltrim-drop-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string work = std::string(tmpl) + "/worktodo.txt";
    write(work, A + B);
    EXPECT_EQ(drop(work, 968819), 0);
    EXPECT_EQ(err_, "");
    EXPECT_EQ(read(work), B);
    EXPECT_FALSE(fs::exists("__worktodo__.tmp"));
    EXPECT_FALSE(fs::exists(std::string(tmpl) + "/__worktodo__.tmp"));
    fs::remove_all(tmpl);
}

}  // namespace
