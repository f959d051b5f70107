/*
 * Checks how a hotkey written as text becomes a chord, how the settings choose a chord for an
 * action, and when a chord earns a warning. Parsing underlies the rest: the settings fall back to
 * a default when it fails, and the trigger keys read from fcitx5 and ibus configuration are
 * compared with parsed chords.
 */
#include "app/HotkeySettings.h"

#include "fakes/FakeSettings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sorvane {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(HotkeyChord, ReadsWhatUsersWriteAndWritesOneCanonicalText) {
    struct Case {
        const char* text;
        const char* canonical; // nullptr: not a chord
    };
    // Case, spaces, modifier order and aliases such as Win are accepted on input, but each chord
    // has one written form. Text without a key, with an unknown modifier or with a stray character
    // in the key is refused.
    const std::vector<Case> cases{
        {"Ctrl+Shift+Space", "Ctrl+Shift+Space"},
        {"shift + control + space", "Ctrl+Shift+Space"},
        {"F19", "F19"},
        {"Ctrl+Alt+c", "Ctrl+Alt+C"},
        {"Super+Return", "Super+Return"},
        {"Win+comma", "Super+Comma"},
        {"Control+Zenkaku_Hankaku", "Ctrl+Zenkaku_Hankaku"},
        {"", nullptr},
        {"Ctrl+", nullptr},
        {"Ctrl+Shift", nullptr},
        {"Hyper+A", nullptr},
        {"Ctrl+A B", nullptr},
        {"Ctrl+A;rm", nullptr},
    };
    for (const Case& c : cases) {
        const std::optional<HotkeyChord> chord = HotkeyChord::parse(c.text);
        if (!c.canonical) {
            EXPECT_FALSE(chord) << c.text;
            continue;
        }
        ASSERT_TRUE(chord) << c.text;
        EXPECT_EQ(chord->text(), c.canonical);
        EXPECT_EQ(HotkeyChord::parse(chord->text()), chord) << "read back";
    }
}

TEST(HotkeySettings, TheDefaultsAreTodaysKeysAndAValueThatIsNoChordFallsBackToThem) {
    fakes::FakeSettings settings;
    using Action = HotkeySettings::Action;
    EXPECT_EQ(HotkeySettings::chord(settings, Action::toggle).text(), "Ctrl+Shift+Space");
    EXPECT_EQ(HotkeySettings::chord(settings, Action::toggleWithoutReturn).text(), "F19");
    EXPECT_EQ(HotkeySettings::chord(settings, Action::conversation).text(), "Ctrl+Alt+C");

    settings.setString("key-toggle", "Ctrl+Alt+K");
    settings.setString("key-conversation", "Ctrl+Banana+K");
    // Starts as true, so the false expected after the valid chord must have been written by the
    // call.
    bool invalid = true;
    EXPECT_EQ(HotkeySettings::chord(settings, Action::toggle, &invalid).text(), "Ctrl+Alt+K");
    EXPECT_FALSE(invalid);
    EXPECT_EQ(HotkeySettings::chord(settings, Action::conversation, &invalid).text(), "Ctrl+Alt+C");
    EXPECT_TRUE(invalid);
}

TEST(HotkeySettings, WarnsOfKeysThatTypeTextOrSwitchTheInputMethod) {
    // Only the TriggerKeys section counts, so Shift_L from AltTriggerKeys is not in the result.
    // The first value ends in a carriage return, which must not become part of the key.
    const std::vector<HotkeyChord> triggers =
        HotkeySettings::fcitx5TriggerKeys("[Hotkey]\nEnumerateWithTriggerKeys=True\n[Hotkey/"
                                          "TriggerKeys]\n0=Control+space\r\n1=Zenkaku_Hankaku\n"
                                          "[Hotkey/AltTriggerKeys]\n0=Shift_L\n");
    EXPECT_THAT(triggers,
                ElementsAre(*HotkeyChord::parse("Ctrl+Space"), *HotkeyChord::parse("Zenkaku_Hankaku")));
    EXPECT_THAT(HotkeySettings::ibusTriggerKeys("['<Super>space', '<Control><Shift>Henkan']"),
                ElementsAre(*HotkeyChord::parse("Super+Space"), *HotkeyChord::parse("Ctrl+Shift+Henkan")));
    // This is how an empty string array is written with its type in front.
    EXPECT_THAT(HotkeySettings::ibusTriggerKeys("@as []"), IsEmpty());

    struct Case {
        const char* chord;
        const char* warningStart; // "" for none
    };
    // A trigger must match exactly: Ctrl+Space warns, Ctrl+Shift+Space does not. Shift alone still
    // leaves a key that types text.
    const std::vector<Case> cases{
        {"Ctrl+Space", "Ctrl+Space は入力メソッド"},
        {"Zenkaku_Hankaku", "Zenkaku_Hankaku は入力メソッド"},
        {"A", "A は文字を入力するキー"},
        {"Shift+Space", "Shift+Space は文字を入力するキー"},
        {"Shift+Comma", "Shift+Comma は文字を入力するキー"},
        {"Ctrl+Shift+Space", ""},
        {"F19", ""},
        {"Ctrl+Alt+C", ""},
    };
    for (const Case& c : cases) {
        const std::string warning = HotkeySettings::warning(*HotkeyChord::parse(c.chord), triggers);
        EXPECT_TRUE(warning.starts_with(c.warningStart)) << c.chord << ": " << warning;
        // Each string starts with the empty string, so the check above proves nothing for the rows
        // without a warning. This one does.
        EXPECT_EQ(warning.empty(), std::string(c.warningStart).empty()) << c.chord;
    }
}

} // namespace
} // namespace sorvane
