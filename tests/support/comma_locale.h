#pragma once

#include <QLocale>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/temp_dir.h"

namespace lumo::test {

// The process in a German locale, whose decimal mark is a comma, for the life of the object:
// what Qt sets up at start on such a system. Where the system has not generated the locale,
// it is compiled from the locale sources (Debian's "locales") into a temporary folder.
class CommaDecimalLocale {
  public:
    CommaDecimalLocale() : previous_(std::setlocale(LC_ALL, nullptr)), previousQt_(QLocale()) {
        if (std::setlocale(LC_ALL, kName) == nullptr) {
            const std::string command = "localedef -i de_DE -f UTF-8 '" +
                                        (folder_.Path() / kName).string() + "' >/dev/null 2>&1";
            [[maybe_unused]] const int status = std::system(command.c_str());
            ::setenv("LOCPATH", folder_.Path().c_str(), 1);
            ownLocales_ = true;
            std::setlocale(LC_ALL, kName);
        }
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    }
    ~CommaDecimalLocale() {
        std::setlocale(LC_ALL, previous_.c_str());
        if (ownLocales_) ::unsetenv("LOCPATH");
        QLocale::setDefault(previousQt_);
    }
    CommaDecimalLocale(const CommaDecimalLocale&) = delete;
    CommaDecimalLocale& operator=(const CommaDecimalLocale&) = delete;

    // True when numbers are now written with a decimal comma.
    static bool Active() { return std::strcmp(std::localeconv()->decimal_point, ",") == 0; }

  private:
    static constexpr const char* kName = "de_DE.UTF-8";
    TempDir folder_;
    std::string previous_;
    QLocale previousQt_;
    bool ownLocales_ = false;
};

}  // namespace lumo::test
