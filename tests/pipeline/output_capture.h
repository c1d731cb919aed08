#pragma once

// Collects what the code under test writes to standard output and standard
// error (g_print, g_printerr, perror) while one of these is alive.

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

class OutputCapture {
 public:
  OutputCapture() {
    fflush(stdout);
    fflush(stderr);
    saved_out_ = redirect(1, &out_path_);
    saved_err_ = redirect(2, &err_path_);
  }
  ~OutputCapture() {
    finish();
    unlink(out_path_.c_str());
    unlink(err_path_.c_str());
  }
  // Restores the streams; after this out() and err() hold everything written.
  void finish() {
    if (saved_out_ < 0) return;
    fflush(stdout);
    fflush(stderr);
    dup2(saved_out_, 1);
    dup2(saved_err_, 2);
    close(saved_out_);
    close(saved_err_);
    saved_out_ = saved_err_ = -1;
    out_ = slurp(out_path_.c_str());
    err_ = slurp(err_path_.c_str());
    // GoogleTest prints a failure as it happens, so one that came while
    // capturing is in the capture: show it, with what the code printed.
    if (::testing::Test::HasFailure()) {
      fputs(out_.c_str(), stdout);
      fputs(err_.c_str(), stderr);
      fflush(stdout);
      fflush(stderr);
    }
  }
  // What has been written to standard output so far, while capturing.
  std::string peek_out() {
    fflush(stdout);
    return slurp(out_path_.c_str());
  }
  std::string peek_err() {
    fflush(stderr);
    return slurp(err_path_.c_str());
  }
  const std::string &out() {
    finish();
    return out_;
  }
  const std::string &err() {
    finish();
    return err_;
  }

 private:
  static int redirect(int fd, std::string *path) {
    int file = mkstemp(path->data());
    int saved = dup(fd);
    dup2(file, fd);
    close(file);
    return saved;
  }
  static std::string slurp(const char *path) {
    std::string text;
    if (FILE *file = fopen(path, "r")) {
      char chunk[4096];
      size_t n;
      while ((n = fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, n);
      fclose(file);
    }
    return text;
  }

  std::string out_path_ = ::testing::TempDir() + "pipeline-out-XXXXXX";
  std::string err_path_ = ::testing::TempDir() + "pipeline-err-XXXXXX";
  int saved_out_ = -1, saved_err_ = -1;
  std::string out_, err_;
};
