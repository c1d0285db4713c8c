// Records how it was started: its pid, parent, session, process group and where its standard
// streams lead, as one line in the file named by its first argument; then sleeps for the number of
// seconds in its second argument.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string streams;
  for (int fd = 0; fd < 3; ++fd) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    streams += " " + (ec ? std::string("?") : target.string());
  }
  const std::string tmp = std::string(argv[1]) + ".tmp";
  {
    std::ofstream out(tmp);
    out << ::getpid() << ' ' << ::getppid() << ' ' << ::getsid(0) << ' ' << ::getpgrp() << streams
        << '\n';
  }
  std::rename(tmp.c_str(), argv[1]);
  ::sleep(static_cast<unsigned>(std::atoi(argv[2])));
  return 0;
}
