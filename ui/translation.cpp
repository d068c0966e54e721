/*
 * Chooses the language of the program's texts: maps a language to a locale, loads translators for
 * it into the application, and looks texts up through them. The installed translators are
 * remembered in a static list across calls, so InstallTranslations can take them out again before
 * it adds new ones.
 */
#include "ui/translation.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTranslator>
#include <vector>

#include "ui/message_box.h"

namespace lumo::ui {

QLocale LocaleOf(platform::TextLanguage language) {
    switch (language) {
        case platform::TextLanguage::SimplifiedChinese:
            return QLocale(QStringLiteral("zh_CN"));
        case platform::TextLanguage::TraditionalChinese:
            return QLocale(QStringLiteral("zh_TW"));
        case platform::TextLanguage::English:
            // English leaves the switch and shares the return below with a value outside the
            // enumeration.
            break;
    }
    return QLocale(QLocale::English);
}

void InstallTranslations(platform::TextLanguage language, const QString& name) {
    // A second call replaces what the first installed (a tool that pictures every language).
    static std::vector<QPointer<QTranslator>> installed;
    for (const QPointer<QTranslator>& translator : installed) {
        // The application owns these translators and may have deleted one already; its QPointer is
        // then null.
        if (translator.isNull()) continue;
        QCoreApplication::removeTranslator(translator.data());
        delete translator.data();
    }
    installed.clear();
    // The translators that InstallStandardTexts adds as children of the application are found by
    // comparing the children before and after the call.
    const QList<QTranslator*> before = QCoreApplication::instance()->findChildren<QTranslator*>(
        QString(), Qt::FindDirectChildrenOnly);
    InstallStandardTexts(LocaleOf(language));
    for (QTranslator* translator : QCoreApplication::instance()->findChildren<QTranslator*>(
             QString(), Qt::FindDirectChildrenOnly)) {
        if (!before.contains(translator)) installed.emplace_back(translator);
    }
    if (language == platform::TextLanguage::SimplifiedChinese) return;
    const QString suffix = language == platform::TextLanguage::TraditionalChinese
                               ? QStringLiteral("zh_TW")
                               : QStringLiteral("en");
    auto* translator = new QTranslator(QCoreApplication::instance());
    // A catalogue that does not load is dropped; a lookup that finds no translation returns the
    // source text.
    if (translator->load(QStringLiteral(":/i18n/%1_%2.qm").arg(name, suffix))) {
        QCoreApplication::installTranslator(translator);
        installed.emplace_back(translator);
    } else {
        delete translator;
    }
}

QString Translated(const char* context, const char* text) {
    return QCoreApplication::translate(context, text);
}

QString Translated(const char* context, const std::string& text) {
    return QCoreApplication::translate(context, text.c_str());
}

}  // namespace lumo::ui
