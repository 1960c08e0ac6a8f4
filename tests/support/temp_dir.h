// Temporary folders and the small file helpers tests use around them.
#ifndef CORVATIDE_TESTS_SUPPORT_TEMP_DIR_H
#define CORVATIDE_TESTS_SUPPORT_TEMP_DIR_H

#include <string>
#include <vector>

// A fresh empty folder under the system's temporary folder, removed with
// everything in it at destruction. Throws when it cannot be made.
class TempDir {
  public:
    explicit TempDir(const std::string &prefix = "corvatide-test");
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Written aside and renamed into place, so that a process watching the file
// (a running collector) never reads half of it.
void write_file(const std::string &path, const std::string &content);
// Lines of a file; missing file: none.
std::vector<std::string> read_lines(const std::string &path);

#endif
