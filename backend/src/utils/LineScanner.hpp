#pragma once
// Sequential line reader of a text file, used wherever a file is read line by line.
//
// Splitting rules: a line ends at each line feed, which is not part of the line; one carriage
// return right before the line feed is removed as well (any other carriage return stays). The bytes
// after the last line feed form one more line when there are any, with one trailing carriage return
// removed. Empty lines are kept; a file that ends with a line feed has no empty line after it.
//
// A line may take at most MaxLine bytes together with its line end; a last line without line feed
// must stay below MaxLine. A longer line stops the scan with a line-too-long error. Any other read
// error ends the scan as the end of the file would (pending bytes still form a last line) and is
// reported by Err(). The file is closed when the scan ends and in the destructor.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/Error.hpp"

namespace utils {

class LineScanner {
 public:
  static constexpr std::size_t MaxLine = 64 * 1024;

  // Opens the file for reading only; a failure is reported by Err() and Next() yields nothing.
  explicit LineScanner(const std::string& path);
  ~LineScanner();
  LineScanner(const LineScanner&) = delete;
  LineScanner& operator=(const LineScanner&) = delete;

  // Sets `line` to the next line (valid until the next call) and returns true; false once the scan
  // has ended, at the end of the file or on an error.
  bool Next(std::string_view& line);

  // Absent while scanning and after a normal end of file; otherwise the error that ended the scan:
  // "open PATH: cause", "read PATH: cause" or "read PATH: line too long".
  const platform::Error& Err() const { return err_; }

 private:
  bool Fill();  // reads more bytes after the pending ones; false at end of file or on error
  void Close();

  std::string path_;
  int fd_ = -1;
  bool eof_ = false;  // no more bytes will come (end of file, read error or too long)
  std::unique_ptr<char[]> buf_;
  std::size_t start_ = 0;    // first byte of the pending (unreturned) bytes
  std::size_t scanned_ = 0;  // bytes from start_ already known to hold no line feed
  std::size_t end_ = 0;      // end of the bytes read
  platform::Error err_;
};

}  // namespace utils
