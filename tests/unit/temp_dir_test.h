// Temporary folders for the code that reads and writes files: a fresh folder
// removed with everything in it at the end, which may be the working directory
// for its life, and a fixture that runs each test in one.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

class temp_dir {
public:
    enum class use { as_is, as_working_directory };
    // A fresh folder under `parent`; with as_working_directory the process works
    // in it until the object goes.
    explicit temp_dir(use how = use::as_is, const std::string& parent = "/tmp") {
        std::string tmpl = parent + "/veltrim-test-XXXXXX";
        if (!mkdtemp(tmpl.data())) ADD_FAILURE() << "mkdtemp " << tmpl;
        path_ = tmpl;
        if (how == use::as_working_directory) {
            old_ = std::filesystem::current_path();
            std::filesystem::current_path(path_);
        }
    }
    ~temp_dir() {
        if (old_) std::filesystem::current_path(*old_);
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
    std::optional<std::filesystem::path> old_;
};

// Runs each test in a fresh temporary working directory.
class temp_dir_test : public ::testing::Test {
protected:
    void SetUp() override { dir_.emplace(temp_dir::use::as_working_directory); }
    void TearDown() override { dir_.reset(); }
    const std::filesystem::path& dir() const { return dir_->path(); }

private:
    std::optional<temp_dir> dir_;
};
