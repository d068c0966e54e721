#pragma once

#include <QLocale>
#include <QString>
#include <string>

#include "platform/system_language.h"

namespace lumo::ui {

// The locale of one of Lumo's three languages (zh_CN, zh_TW, English).
QLocale LocaleOf(platform::TextLanguage language);

// Installs the catalogue `name` built into the program (":/i18n/<name>_<zh_TW|en>.qm") for
// `language`, none for Simplified Chinese, whose texts are the sources, and Qt's own texts
// (standard buttons, the file dialog) in the same language where the system has them. A later
// call replaces what an earlier one installed.
void InstallTranslations(platform::TextLanguage language, const QString& name);

// `text` (UTF-8), marked for translation under `context`, in the language installed.
QString Translated(const char* context, const char* text);
QString Translated(const char* context, const std::string& text);

}  // namespace lumo::ui
