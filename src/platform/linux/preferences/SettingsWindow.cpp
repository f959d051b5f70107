/*
 * Shows the settings in four tabs and writes a change as soon as it is made; there is no apply
 * step. For values kept in settings.ini, a handler writes to Settings and then calls fillTable(),
 * or reload() when other widgets depend on the same value. loading_ is set while the code itself
 * fills widgets, and handlers that would write check it first. Key chords take a longer path
 * through keyCaptured(), which may refuse them. The outside world is reached through the functions
 * in services_, several of which may be unset.
 */
#include "platform/linux/preferences/SettingsWindow.h"

#include "app/DebugLog.h"
#include "core/rules/ReturnRules.h"
#include "core/util/RegularFile.h"
#include "platform/linux/preferences/KeyCaptureField.h"
#include "platform/linux/preferences/SettingsFileCheck.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

namespace sorvane {

namespace {

/// A setting the window knows: its key, what it does, and the value that holds when unset.
struct KnownSetting {
    const char* key;
    const char* meaning;
    // Text for the description column only: changing it changes no behaviour. An empty string
    // means that no default is shown.
    const char* defaultValue;
    // False for the chords, which have to go through the checks in keyCaptured() and so are
    // read-only in the table.
    bool editableInTable = true;
};

// The order here is the order of the table's first rows; fillTable() appends other keys found in
// the file after them.
const std::vector<KnownSetting>& knownSettings() {
    static const std::vector<KnownSetting> all{
        {"key-toggle", "録音の開始/停止（停止後に Return）", "Ctrl+Shift+Space", false},
        {"key-toggle-without-return", "録音の開始/停止（Return なし）", "F19", false},
        {"key-conversation", "会話モードの切り替え", "Ctrl+Alt+C", false},
        {"no-return-window-classes", "Return を送らないウィンドウのクラス（カンマ区切り）", ""},
        {"terminal-window-classes", "端末として Ctrl+Shift+V で貼り付けるウィンドウのクラス",
         "一般的な端末の一覧"},
        {"recording-media-control-enabled", "録音開始時にYouTubeを一時停止", "false"},
        {"return-in-terminals", "端末にも貼り付け後に Return を送る", "false"},
        {"restore-clipboard", "貼り付け後に元のクリップボードを戻す", "false"},
        {"upload-format", "録音の形式: m4a, opus, flac", "m4a"},
        {"transcription-url", "文字起こしサーバーの URL", "Groq"},
        {"transcription-model", "文字起こしのモデル", "whisper-large-v3"},
        {"transcription-key", "groq: 保存したキーを送る / none: 送らない", "groq"},
        {"fallback-transcription-url", "予備サーバーの URL", ""},
        {"fallback-transcription-model", "予備サーバーのモデル", ""},
        {"fallback-transcription-key", "予備サーバーのキー", ""},
        {"groq-api-base-url", "Groq API のベース URL", "https://api.groq.com"},
        {"segment-filter", "off: 区間ごとの幻聴フィルタを使わない", "on"},
        {"punctuation", "句読点: 、。 / ，。 / ,.", ""},
        {"ascii-width", "全角英数字: half / keep", ""},
        {"space-between-japanese-and-latin", "和欧間の空白: remove / keep / add", ""},
        {"numbers", "漢数字: digits / keep", ""},
        {"profile-id", "選んだプロファイル", ""},
        {"history-limit", "履歴の件数", "100"},
        {"history-keep-audio", "all: 貼り付けた録音も残す", ""},
        {"groq-api-key-onboarding-dismissed", "APIキーの案内を表示しない", "false"},
    };
    return all;
}

/// Settings the program writes for itself: shown, never edited here.
bool isInternal(const std::string& key) {
    // Neither key is in knownSettings(), so a row for one appears only when settings.ini holds it.
    return key == "YouTubePauseController.pendingMute" || key == "remote-desktop-restore-token";
}

QString utf8(const std::string& text) {
    return QString::fromStdString(text);
}

QLabel* wrappedLabel(const QString& text) {
    auto* label = new QLabel(text);
    label->setWordWrap(true);
    return label;
}

// Turns a non-zero status from rebindKey into a sentence. 10, -2 and -1 have their own texts;
// another value is shown as an X error number, so 8 ends in "X エラー 8". Each sentence says that
// nothing was saved, so this fits only where the chord has not been written.
std::string statusMessage(const HotkeyChord& chord, int status) {
    if (status == 10) {
        return chord.text() + " は他のアプリが使用中です。保存しませんでした。";
    }
    if (status == -2) {
        return "いまのキー配列には " + chord.text() + " を押せるキーがありません。保存しませんでした。";
    }
    if (status == -1) {
        return "X サーバーに接続できません。保存しませんでした。";
    }
    return chord.text() + " を登録できませんでした（X エラー " + std::to_string(status) +
           "）。保存しませんでした。";
}

} // namespace

// The pages have to exist before reload() runs at the end, because it fills the widgets that the
// make...Page() methods store in members. Widgets created without a parent get one when they are
// added to a layout or tab, and are deleted with the window.
SettingsWindow::SettingsWindow(SettingsWindowServices services, QWidget* parent)
    : QWidget(parent), services_(std::move(services)) {
    setWindowTitle(QString::fromUtf8("Sorvane の設定"));
    auto* layout = new QVBoxLayout(this);
    notice_ = wrappedLabel(QString());
    notice_->setObjectName("notice");
    notice_->setStyleSheet(
        "QLabel { background: #fff3cd; color: #664d03; padding: 6px; border-radius: 4px; }");
    layout->addWidget(notice_);
    tabs_ = new QTabWidget;
    tabs_->addTab(makeKeysPage(), QString::fromUtf8("キー"));
    tabs_->addTab(makePastePage(), QString::fromUtf8("貼り付け"));
    tabs_->addTab(makeGeneralPage(), QString::fromUtf8("一般"));
    tabs_->addTab(makeAllSettingsPage(), QString::fromUtf8("すべての設定"));
    layout->addWidget(tabs_);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close);
    buttons->button(QDialogButtonBox::Close)->setText(QString::fromUtf8("閉じる"));
    connect(buttons, &QDialogButtonBox::rejected, this, &QWidget::close);
    layout->addWidget(buttons);
    resize(680, 540);
    reload();
}

// QWidget does not close on Escape as QDialog does, so that is added here. The event arrives only
// when the focused child has not consumed it, which lets a listening key field use Escape to
// cancel its capture without closing the window.
void SettingsWindow::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

// Makes one KeyRow for each definition and files it in keyRows_, where reload() and keyCaptured()
// find it by action. Each takes two grid rows: label, field and reset button in the first, the
// message under the field in the second, so the third definition starts at row 4.
QWidget* SettingsWindow::makeKeysPage() {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->addWidget(wrappedLabel(
        QString::fromUtf8("欄をクリックして新しいキーの組み合わせを押すと、すぐに切り替わります。"
                          "他のアプリが使用中のキーは登録できません。")));
    auto* grid = new QGridLayout;
    int row = 0;
    for (const HotkeySettings::Definition& definition : HotkeySettings::definitions()) {
        const HotkeySettings::Action action = definition.action;
        KeyRow keyRow;
        keyRow.field =
            new KeyCaptureField(services_.keyNameOfKeycode,
                                [this, action](const HotkeyChord& chord) { keyCaptured(action, chord); });
        keyRow.field->setObjectName(QString::fromUtf8(definition.settingKey));
        keyRow.message = wrappedLabel(QString());
        keyRow.message->setObjectName(QString::fromUtf8(definition.settingKey) + "-message");
        auto* reset = new QPushButton(QString::fromUtf8("既定に戻す"));
        // A reset takes the same path as a pressed chord, so it too can be refused, for instance
        // when another action now uses the default. The parsed chord is dereferenced directly, so
        // each defaultChord has to be text that HotkeyChord::parse accepts.
        connect(reset, &QPushButton::clicked, this, [this, action, definition] {
            keyCaptured(action, *HotkeyChord::parse(definition.defaultChord));
        });
        grid->addWidget(new QLabel(QString::fromUtf8(definition.label)), row, 0);
        grid->addWidget(keyRow.field, row, 1);
        grid->addWidget(reset, row, 2);
        grid->addWidget(keyRow.message, row + 1, 1, 1, 2);
        keyRows_[action] = keyRow;
        row += 2;
    }
    grid->setColumnStretch(1, 1);
    layout->addLayout(grid);
    layout->addWidget(wrappedLabel(
        QString::fromUtf8("F18（会話モード）と Fn キーのタップ（Return なし）はいつでも使えます。")));
    if (services_.waylandSession) {
        layout->addWidget(wrappedLabel(
            QString::fromUtf8("Wayland のウィンドウにはこのキーが届きません。デスクトップのキーボード設定で "
                              "「sorvane toggle」をショートカットに割り当ててください（「sorvane "
                              "bind」が設定方法を案内します）。")));
    }
    // Without rebindKey, keyCaptured() skips the registration and only stores the chord.
    if (!services_.rebindKey) {
        layout->addWidget(wrappedLabel(QString::fromUtf8(
            "このセッションではキーを直接登録できません。選んだキーは次回の起動から使われます。")));
    }
    layout->addStretch();
    return page;
}

QWidget* SettingsWindow::makePastePage() {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    auto* rules = new QGroupBox(QString::fromUtf8("Return を送らないアプリ"));
    auto* rulesLayout = new QVBoxLayout(rules);
    rulesLayout->addWidget(wrappedLabel(QString::fromUtf8(
        "ここに並べたアプリのウィンドウには、どのキーで止めても貼り付けだけを行い、Return を送りません"
        "（Enter で送信されるチャットで、書きかけのメッセージが送られないように）。")));
    noReturnList_ = new QListWidget;
    noReturnList_->setObjectName("no-return-window-classes");
    rulesLayout->addWidget(noReturnList_);
    auto* listButtons = new QHBoxLayout;
    auto* pick = new QPushButton(QString::fromUtf8("ウィンドウから追加…"));
    pick->setObjectName("pick-window");
    connect(pick, &QPushButton::clicked, this, [this] { pickWindow(); });
    auto* remove = new QPushButton(QString::fromUtf8("削除"));
    connect(remove, &QPushButton::clicked, this, [this] {
        // The selected row serves as an index into the stored classes, which works because
        // reload() fills the list in their order. currentRow() is -1 when nothing is selected, and
        // the range check then leaves the setting alone.
        std::vector<std::string> classes = noReturnClasses();
        const int row = noReturnList_->currentRow();
        if (row >= 0 && row < static_cast<int>(classes.size())) {
            classes.erase(classes.begin() + row);
            saveNoReturnClasses(classes);
        }
    });
    listButtons->addWidget(pick);
    listButtons->addWidget(remove);
    listButtons->addStretch();
    rulesLayout->addLayout(listButtons);
    rulesLayout->addWidget(new QLabel(QString::fromUtf8("よく使われるチャットアプリ（クリックで追加）:")));
    auto* suggestions = new QGridLayout;
    int index = 0;
    for (const ReturnRules::Suggestion& suggestion : ReturnRules::suggestedChatApplications()) {
        auto* button = new QPushButton("+ " + utf8(suggestion.name));
        button->setToolTip(utf8(suggestion.windowClass));
        // reload() reads this property back to decide whether the button is still worth offering.
        button->setProperty("windowClass", utf8(suggestion.windowClass));
        connect(button, &QPushButton::clicked, this,
                [this, windowClass = suggestion.windowClass] { addNoReturnClass(windowClass); });
        // Four buttons to a line: index 5 lands in row 1, column 1.
        suggestions->addWidget(button, index / 4, index % 4);
        suggestionButtons_.push_back(button);
        ++index;
    }
    rulesLayout->addLayout(suggestions);
    layout->addWidget(rules);

    auto* terminals = new QGroupBox(QString::fromUtf8("端末"));
    auto* terminalsLayout = new QVBoxLayout(terminals);
    terminalsLayout->addWidget(wrappedLabel(QString::fromUtf8(
        "Ctrl+Shift+V "
        "で貼り付けるウィンドウのクラス（カンマ区切り）。空欄なら一般的な端末の一覧を使います。")));
    terminalClasses_ = new QLineEdit;
    terminalClasses_->setObjectName("terminal-window-classes");
    terminalClasses_->setPlaceholderText(QString::fromUtf8("（一般的な端末の一覧）"));
    // editingFinished comes on Return and when the field loses the focus, so a half-typed list is
    // not written at each keystroke. Removing the key on empty text, instead of storing an empty
    // value, is what brings the built-in terminal list back.
    connect(terminalClasses_, &QLineEdit::editingFinished, this, [this] {
        if (loading_) {
            return;
        }
        const std::string value = terminalClasses_->text().trimmed().toStdString();
        if (value.empty()) {
            services_.settings->remove("terminal-window-classes");
        } else {
            services_.settings->setString("terminal-window-classes", value);
        }
        fillTable();
    });
    terminalsLayout->addWidget(terminalClasses_);
    returnInTerminals_ = new QCheckBox(QString::fromUtf8("端末にも貼り付け後に Return を送る"));
    returnInTerminals_->setObjectName(ReturnRules::returnInTerminalsKey);
    returnInTerminals_->setToolTip(QString::fromUtf8(
        "オフ（既定）: 端末には貼り付けだけを行い、Return は送りません。シェルに Return "
        "が届くと、口述した文がコマンドとして実行されるためです。端末で動くチャットなどに口述する"
        "ときだけオンにしてください。改行はどちらの場合も空白になります。"));
    // setChecked() in reload() emits toggled as well, hence the guard. Take a stored "true" whose
    // value is cleared in the table: the key is removed, reload() unticks the box, and without the
    // guard this handler would write "false" where the key had just been removed.
    connect(returnInTerminals_, &QCheckBox::toggled, this, [this](bool on) {
        if (!loading_) {
            services_.settings->setBool(ReturnRules::returnInTerminalsKey, on);
            fillTable();
        }
    });
    terminalsLayout->addWidget(returnInTerminals_);
    layout->addWidget(terminals);

    auto* clipboard = new QGroupBox(QString::fromUtf8("クリップボード"));
    auto* clipboardLayout = new QVBoxLayout(clipboard);
    restoreClipboard_ = new QCheckBox(QString::fromUtf8("貼り付け後に元のクリップボードを戻す"));
    restoreClipboard_->setObjectName("restore-clipboard");
    restoreClipboard_->setToolTip(QString::fromUtf8(
        "アプリがテキストを受け取ったあと、口述の前にコピーしていた内容（テキスト、画像、ファイル）を"
        "クリップボードに戻します。その間に別の内容をコピーした場合は戻しません。"));
    // Follows the same pattern as the box above: ignored during a reload, otherwise stored and
    // then shown in the table.
    connect(restoreClipboard_, &QCheckBox::toggled, this, [this](bool on) {
        if (!loading_) {
            services_.settings->setBool("restore-clipboard", on);
            fillTable();
        }
    });
    clipboardLayout->addWidget(restoreClipboard_);
    layout->addWidget(clipboard);
    layout->addStretch();
    return page;
}

QWidget* SettingsWindow::makeGeneralPage() {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    auto* recording = new QGroupBox(QString::fromUtf8("録音"));
    auto* form = new QFormLayout(recording);
    mediaControl_ = new QCheckBox(QString::fromUtf8("録音開始時にYouTubeを一時停止"));
    mediaControl_->setObjectName("recording-media-control-enabled");
    connect(mediaControl_, &QCheckBox::toggled, this, [this](bool on) {
        if (!loading_) {
            services_.settings->setBool("recording-media-control-enabled", on);
            fillTable();
        }
    });
    form->addRow(mediaControl_);
    uploadFormat_ = new QComboBox;
    uploadFormat_->setObjectName("upload-format");
    uploadFormat_->addItem(QString::fromUtf8("m4a（AAC、既定）"), "m4a");
    uploadFormat_->addItem(QString::fromUtf8("opus（小さい）"), "opus");
    uploadFormat_->addItem(QString::fromUtf8("flac（無劣化）"), "flac");
    // Connected only after the items are in: adding the first item to an empty combo box moves the
    // index from -1 to 0 and emits this signal, which would otherwise reach the handler while the
    // window is still being built.
    connect(uploadFormat_, &QComboBox::currentIndexChanged, this, [this](int) {
        if (loading_) {
            return;
        }
        const std::string format = uploadFormat_->currentData().toString().toStdString();
        // The default stays unwritten, so a file that never named a format keeps not naming one.
        if (format == "m4a" && !services_.settings->stringValue("upload-format")) {
            return;
        }
        // Once a format is stored, going back to the default is written out too: after "flac",
        // choosing m4a stores "m4a" and does not remove the key.
        services_.settings->setString("upload-format", format);
        fillTable();
    });
    form->addRow(QString::fromUtf8("録音の形式:"), uploadFormat_);
    layout->addWidget(recording);

    auto* app = new QGroupBox(QString::fromUtf8("アプリ"));
    auto* appLayout = new QVBoxLayout(app);
    startAtLogin_ = new QCheckBox(QString::fromUtf8("ログイン時に起動"));
    startAtLogin_->setObjectName("start-at-login");
    // Both functions are needed, one to show the current state and one to change it; with only one
    // of them the box stays disabled.
    startAtLogin_->setEnabled(static_cast<bool>(services_.startAtLoginEnabled && services_.setStartAtLogin));
    connect(startAtLogin_, &QCheckBox::toggled, this, [this](bool on) {
        // This state lives behind the services and not in Settings, so there is no table row to
        // refresh.
        if (!loading_ && services_.setStartAtLogin) {
            services_.setStartAtLogin(on);
        }
    });
    appLayout->addWidget(startAtLogin_);
    auto* apiKey = new QPushButton(QString::fromUtf8("Groq APIキーを設定…"));
    // A disabled button emits no clicked signal, which is why the handler can call setAPIKey
    // without testing it. The file buttons below rely on the same rule for openFile.
    apiKey->setEnabled(static_cast<bool>(services_.setAPIKey));
    connect(apiKey, &QPushButton::clicked, this, [this] { services_.setAPIKey(); });
    appLayout->addWidget(apiKey, 0, Qt::AlignLeft);
    layout->addWidget(app);

    auto* files = new QGroupBox(QString::fromUtf8("ファイル（エディタで開きます）"));
    auto* filesLayout = new QGridLayout(files);
    struct FileButton {
        const char* title;
        const char* name;
        const char* initialText; // for a file that does not exist yet
    };
    // The names are relative to the configuration folder. An empty initial text means that
    // openConfigFile() does not create the file.
    const FileButton buttons[] = {
        {"語彙（vocabulary.txt）", "vocabulary.txt", "# 1 行に 1 語。# で始まる行は無視されます。\n"},
        {"置き換え（replacements.tsv）", "replacements.tsv", "# 誤<TAB>正 を 1 行に 1 組。\n"},
        {"プロファイル（profiles.json）", "profiles.json", "[]\n"},
        {"settings.ini", "settings.ini", ""},
    };
    int index = 0;
    for (const FileButton& file : buttons) {
        auto* button = new QPushButton(QString::fromUtf8(file.title));
        button->setEnabled(static_cast<bool>(services_.openFile));
        // The entry is captured by value because the array is local to this method and gone by the
        // time of a click; the pointers in the copy refer to string literals, which stay valid.
        connect(button, &QPushButton::clicked, this,
                [this, file] { openConfigFile(file.name, file.initialText); });
        filesLayout->addWidget(button, index / 2, index % 2);
        ++index;
    }
    // The four buttons fill rows 0 and 1 in two columns, so the note goes into row 2 across both.
    // A fifth button would need this row moved down.
    filesLayout->addWidget(
        wrappedLabel(QString::fromUtf8("文体の設定（句読点など）は「すべての設定」にあります。")), 2, 0, 1,
        2);
    layout->addWidget(files);
    layout->addStretch();
    return page;
}

QWidget* SettingsWindow::makeAllSettingsPage() {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->addWidget(wrappedLabel(QString::fromUtf8(
        "settings.ini "
        "のすべての設定です。値を空にすると既定値に戻ります。キーは「キー」タブで変更してください。")));
    table_ = new QTableWidget(0, 3);
    table_->setObjectName("all-settings");
    table_->setHorizontalHeaderLabels(
        {QString::fromUtf8("設定"), QString::fromUtf8("値"), QString::fromUtf8("説明（既定値）")});
    table_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    table_->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Interactive);
    table_->horizontalHeader()->setSectionResizeMode(2, QHeaderView::Stretch);
    table_->setColumnWidth(1, 150);
    table_->setWordWrap(false);
    table_->verticalHeader()->hide();
    // itemChanged is emitted for items set by fillTable() as well as for edits by the user;
    // loading_ tells them apart. Only the value column can change a setting.
    connect(table_, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* item) {
        if (loading_ || item->column() != 1) {
            return;
        }
        // The key is read from the first column of the same row, so that column must hold the
        // exact key and not a translated label.
        const std::string key = table_->item(item->row(), 0)->text().toStdString();
        const std::string value = item->text().trimmed().toStdString();
        if (value.empty()) {
            services_.settings->remove(key);
        } else {
            services_.settings->setString(key, value);
        }
        // A full reload, since the other tabs may show the same setting. It replaces the table's
        // items and thereby deletes `item`, so nothing after this call may use it; key and value
        // are copies taken before.
        reload();
    });
    layout->addWidget(table_);
    return page;
}

// Brings the widgets in line with the stored settings. It runs at construction and after changes
// that several widgets show, and it keeps loading_ set so that the setters below do not write back
// what they were just given.
void SettingsWindow::reload() {
    loading_ = true;
    const Settings& settings = *services_.settings;
    const std::string notice =
        SettingsFileCheck::notice(services_.settingsFile, settings, services_.isKnownKeyName);
    notice_->setText(utf8(notice));
    notice_->setVisible(!notice.empty());
    // reload() runs after many edits, so the log gets a line only when the notice differs from the
    // one last shown. A notice that goes away and returns is logged again.
    if (!notice.empty() && notice != shownNotice_) {
        DebugLog::write("settings window: settings.ini is not fully readable; shown with defaults");
    }
    shownNotice_ = notice;
    for (auto& [action, row] : keyRows_) {
        row.field->setChord(HotkeySettings::chord(settings, action, nullptr, services_.isKnownKeyName));
    }
    const std::vector<std::string> classes = noReturnClasses();
    // Clearing also drops the selection, so after a removal the user has to select a class again
    // before the next one can be removed.
    noReturnList_->clear();
    for (const std::string& c : classes) {
        noReturnList_->addItem(utf8(c));
    }
    for (QPushButton* button : suggestionButtons_) {
        const std::string windowClass = button->property("windowClass").toString().toStdString();
        // The same test as in addNoReturnClass(), so a button is enabled exactly while a click on
        // it would add something.
        button->setEnabled(!ReturnRules::withholdsReturn(windowClass, classes));
    }
    // An unset key gives an empty field, and the placeholder then tells the user that the common
    // terminals apply.
    terminalClasses_->setText(utf8(settings.stringValue("terminal-window-classes").value_or("")));
    mediaControl_->setChecked(settings.boolValue("recording-media-control-enabled").value_or(false));
    restoreClipboard_->setChecked(settings.boolValue("restore-clipboard").value_or(false));
    returnInTerminals_->setChecked(settings.boolValue(ReturnRules::returnInTerminalsKey).value_or(false));
    // findData() gives -1 for a format the box does not offer. With "wav" in the file the box
    // shows its first entry, m4a, while the stored "wav" stays and remains visible in the table,
    // because the handler is held off by loading_.
    const int format = uploadFormat_->findData(utf8(settings.stringValue("upload-format").value_or("m4a")));
    uploadFormat_->setCurrentIndex(format < 0 ? 0 : format);
    if (services_.startAtLoginEnabled) {
        startAtLogin_->setChecked(services_.startAtLoginEnabled());
    }
    // Lowered before fillTable(), which sets and clears the same flag itself. The flag does not
    // nest: a call to fillTable() further up would clear it and let the remaining setters trigger
    // writes.
    loading_ = false;
    fillTable();
}

// Rebuilds the rows from scratch: the known settings in their fixed order, then further keys in
// the order in which the file names them. Values come from Settings; the file is read only to
// learn which other keys exist.
void SettingsWindow::fillTable() {
    loading_ = true;
    const Settings& settings = *services_.settings;
    std::vector<std::string> keys;
    for (const KnownSetting& known : knownSettings()) {
        keys.emplace_back(known.key);
    }
    // Keys in the file that the window does not know are shown too, and kept.
    // Read as the settings themselves are: a regular file only, never waited on (a FIFO) or read
    // without end (a device).
    const RegularFileRead file = readRegularFile(services_.settingsFile, 1024 * 1024);
    // When the file cannot be read, the known settings are still listed and only the extra keys
    // are left out.
    if (file.outcome == RegularFileRead::Outcome::read) {
        std::istringstream lines(file.text);
        std::string line;
        while (std::getline(lines, line)) {
            const std::size_t equals = line.find('=');
            if (equals == std::string::npos) {
                continue;
            }
            std::string key = line.substr(0, equals);
            // Trims spaces and tabs at both ends, so "  my-key = 1" yields "my-key". For a blank
            // key the first erase removes everything; the search in the second then returns npos,
            // and npos + 1 wraps to 0, which is a valid position in an empty string.
            key.erase(0, key.find_first_not_of(" \t"));
            key.erase(key.find_last_not_of(" \t") + 1);
            // Commented-out settings and section headers can contain "=" too: "# a=b" yields the
            // key "# a" and is dropped for its first character. A key repeated in the file gets
            // one row, and one for which Settings has no value gets none.
            if (!key.empty() && key[0] != '#' && key[0] != ';' && key[0] != '[' &&
                std::find(keys.begin(), keys.end(), key) == keys.end() && settings.stringValue(key)) {
                keys.push_back(key);
            }
        }
    }
    table_->setRowCount(static_cast<int>(keys.size()));
    for (int row = 0; row < static_cast<int>(keys.size()); ++row) {
        const std::string& key = keys[static_cast<std::size_t>(row)];
        const auto known = std::find_if(knownSettings().begin(), knownSettings().end(),
                                        [&](const KnownSetting& k) { return key == k.key; });
        auto* keyItem = new QTableWidgetItem(utf8(key));
        keyItem->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        std::string value = settings.stringValue(key).value_or("");
        // Keys the window does not know stay editable, so a hand-written setting can be changed
        // here; the program's own values and the chords cannot.
        const bool editable = !isInternal(key) && (known == knownSettings().end() || known->editableInTable);
        // The token is replaced before the value goes into the cell and its tooltip, so neither
        // shows it. Keep this ahead of both uses of `value` below; an empty token stays empty,
        // which tells the user that none is stored.
        if (key == "remote-desktop-restore-token" && !value.empty()) {
            value = "（保存済み）";
        }
        auto* valueItem = new QTableWidgetItem(utf8(value));
        valueItem->setFlags(editable ? Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsEditable
                                     : Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        std::string meaning = isInternal(key) ? "Sorvane が記録する値" : "";
        if (known != knownSettings().end()) {
            meaning = known->meaning;
            // The default follows in full-width brackets: history-limit reads "履歴の件数（100）", while
            // profile-id, whose default is empty, gets no brackets.
            if (*known->defaultValue != '\0') {
                meaning += std::string("（") + known->defaultValue + "）";
            }
        }
        keyItem->setToolTip(utf8(meaning));
        // The value column has a limited width and the table does not wrap, so the tooltip is
        // where a long value can be read in full.
        valueItem->setToolTip(utf8(value));
        auto* meaningItem = new QTableWidgetItem(utf8(meaning));
        meaningItem->setToolTip(utf8(meaning));
        meaningItem->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        // The table takes ownership of the items and deletes those they replace, so pointers to
        // cells must not be kept across a refill.
        table_->setItem(row, 0, keyItem);
        table_->setItem(row, 1, valueItem);
        table_->setItem(row, 2, meaningItem);
    }
    loading_ = false;
}

// Gives nullptr for an action without a row. The field belongs to the window, so the caller must
// not delete it.
KeyCaptureField* SettingsWindow::keyField(HotkeySettings::Action action) const {
    const auto it = keyRows_.find(action);
    return it == keyRows_.end() ? nullptr : it->second.field;
}

QLabel* SettingsWindow::keyMessage(HotkeySettings::Action action) const {
    const auto it = keyRows_.find(action);
    return it == keyRows_.end() ? nullptr : it->second.message;
}

// Handles a chord from a key field or a reset button. The order matters: first the checks that
// need nothing from outside, then the live registration, then the write to Settings, and last the
// warning. An early return leaves the stored chord as it was and puts it back in the field. The
// action must have a row, since at() throws otherwise.
void SettingsWindow::keyCaptured(HotkeySettings::Action action, const HotkeyChord& chord) {
    KeyRow& row = keyRows_.at(action);
    const HotkeySettings::Definition& definition = HotkeySettings::definition(action);
    // Taken before anything changes, so that each refusal below can restore it in the field.
    const HotkeyChord current =
        HotkeySettings::chord(*services_.settings, action, nullptr, services_.isKnownKeyName);
    // Drops the red or amber of an earlier attempt, which would otherwise colour the plain success
    // message.
    row.message->setStyleSheet(QString());
    // The keys that stay fixed: F18 switches conversation mode, Return stops a recording.
    if (!chord.hasModifier() && (chord.key == "F18" || chord.key == "Return" || chord.key == "KP_Enter")) {
        // Only the bare key is refused here: Ctrl+F18 has a modifier and goes on to the next
        // checks.
        row.field->setChord(current);
        row.message->setStyleSheet("color: #b02a37;");
        row.message->setText(
            utf8(chord.text() + " は Sorvane が別の用途に使うキーです。保存しませんでした。"));
        return;
    }
    // Compares with the chords in effect, defaults included: F19 is refused for another action as
    // long as key-toggle-without-return uses it, even if the file never names it. Swapping the
    // chords of two actions therefore takes a spare chord in between.
    for (const HotkeySettings::Definition& other : HotkeySettings::definitions()) {
        if (other.action != action && HotkeySettings::chord(*services_.settings, other.action, nullptr,
                                                            services_.isKnownKeyName) == chord) {
            row.field->setChord(current);
            row.message->setStyleSheet("color: #b02a37;");
            row.message->setText(
                utf8(chord.text() + " は「" + other.label + "」に使われています。保存しませんでした。"));
            return;
        }
    }
    // Registration comes before saving, so a chord that cannot be registered never reaches
    // settings.ini. Without rebindKey the status counts as 0 and the chord is simply stored.
    const int status = services_.rebindKey ? services_.rebindKey(action, chord) : 0;
    if (status != 0) {
        DebugLog::write("settings key refused " + std::string(definition.settingKey) + "=" + chord.text() +
                        " status=" + std::to_string(status));
        row.field->setChord(current);
        row.message->setStyleSheet("color: #b02a37;");
        row.message->setText(utf8(statusMessage(chord, status)));
        return;
    }
    if (chord == current && !services_.settings->stringValue(definition.settingKey)) {
        // The default pressed again: the file keeps not naming it.
    } else {
        // Also the path for a default that replaces something else: a reset from Ctrl+Alt+X to F19
        // stores "F19" and does not remove the key. An unusable stored value is overwritten here
        // even when the chord equals the default that stood in for it.
        services_.settings->setString(definition.settingKey, chord.text());
    }
    DebugLog::write("settings key " + std::string(definition.settingKey) + "=" + chord.text());
    row.field->setChord(chord);
    // Asked for anew at each capture, so a trigger changed while the window is open is taken into
    // account. A clash with one only produces a warning; by this point the chord is already saved.
    const std::vector<HotkeyChord> triggers =
        services_.inputMethodTriggers ? services_.inputMethodTriggers() : std::vector<HotkeyChord>{};
    const std::string warning = HotkeySettings::warning(chord, triggers);
    if (!warning.empty()) {
        row.message->setStyleSheet("color: #997404;");
        row.message->setText(utf8("保存しました。注意: " + warning));
    } else {
        row.message->setText(utf8(chord.text() + " を保存しました。すぐに使えます。"));
    }
    fillTable();
}

// Parsed from Settings at each call, so callers edit the stored list and not what the list widget
// happens to show.
std::vector<std::string> SettingsWindow::noReturnClasses() const {
    return ReturnRules::parse(services_.settings->stringValue(ReturnRules::settingKey).value_or(""));
}

// The last class removed takes the key out of the file instead of leaving an empty value. The
// reload then updates the list, the suggestion buttons and the table together.
void SettingsWindow::saveNoReturnClasses(const std::vector<std::string>& classes) {
    if (classes.empty()) {
        services_.settings->remove(ReturnRules::settingKey);
    } else {
        services_.settings->setString(ReturnRules::settingKey, ReturnRules::format(classes));
    }
    reload();
}

// Shared by the suggestion buttons and the window picker. An empty class, or one the rules already
// cover, ends here without a write or a reload.
void SettingsWindow::addNoReturnClass(const std::string& windowClass) {
    std::vector<std::string> classes = noReturnClasses();
    if (windowClass.empty() || ReturnRules::withholdsReturn(windowClass, classes)) {
        return;
    }
    classes.push_back(windowClass);
    saveNoReturnClasses(classes);
}

// Runs a modal dialog that lives on the stack; its layout, list and buttons are its children and
// go with it. exec() turns its own event loop, so the rest of the program keeps running while the
// user chooses.
void SettingsWindow::pickWindow() {
    QDialog dialog(this);
    dialog.setObjectName("window-picker");
    dialog.setWindowTitle(QString::fromUtf8("ウィンドウを選ぶ"));
    auto* layout = new QVBoxLayout(&dialog);
    layout->addWidget(new QLabel(QString::fromUtf8("Return を送らないウィンドウを選んでください:")));
    auto* list = new QListWidget;
    std::vector<TopLevelWindow> windows =
        services_.listWindows ? services_.listWindows() : std::vector<TopLevelWindow>{};
    // A window without a class gives the rule nothing to match, and the program's own windows are
    // no target for dictation.
    std::erase_if(
        windows, [](const TopLevelWindow& w) { return w.windowClass.empty() || w.windowClass == "Sorvane"; });
    for (const TopLevelWindow& window : windows) {
        auto* item = new QListWidgetItem(
            utf8(window.title.empty() ? window.windowClass : window.title + "  —  " + window.windowClass));
        // The class travels separately from the visible text, which may hold a title: an entry
        // reading "Notes  —  notes-app" still returns just "notes-app".
        item->setData(Qt::UserRole, utf8(window.windowClass));
        list->addItem(item);
    }
    if (windows.empty()) {
        // This entry carries no UserRole data, so even if it were the current item it would yield
        // an empty class, which addNoReturnClass() ignores.
        list->addItem(QString::fromUtf8("（ウィンドウが見つかりません）"));
        list->setEnabled(false);
    }
    layout->addWidget(list);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    buttons->button(QDialogButtonBox::Ok)->setText(QString::fromUtf8("追加"));
    buttons->button(QDialogButtonBox::Cancel)->setText(QString::fromUtf8("キャンセル"));
    connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    connect(list, &QListWidget::itemDoubleClicked, &dialog, &QDialog::accept);
    layout->addWidget(buttons);
    dialog.resize(480, 360);
    // OK can be pressed with nothing selected; currentItem() is then null and the dialog closes
    // without a change.
    if (dialog.exec() == QDialog::Accepted && list->currentItem()) {
        addNoReturnClass(list->currentItem()->data(Qt::UserRole).toString().toStdString());
    }
}

// Opens a file from the configuration folder, creating it first when it is missing and has a
// starting text. settings.ini has none, so its path is passed on even if no such file exists yet.
void SettingsWindow::openConfigFile(const char* name, const char* initialText) {
    const std::filesystem::path file = services_.configFolder / name;
    std::error_code error;
    if (!std::filesystem::exists(file, error) && *initialText != '\0') {
        // An editor needs a file to open; a new one holds only comments (or no profile).
        std::filesystem::create_directories(services_.configFolder, error);
        // The temporary stream is flushed and closed at the end of this statement, so the text is
        // written out before openFile gets the path.
        std::ofstream(file) << initialText;
    }
    services_.openFile(file);
}

} // namespace sorvane
