#include "app/Profiles.h"

#include "app/ProcessingSteps.h"
#include "app/services/ServicesTestSupport.h"
#include "core/pipeline/ProfileStore.h"
#include "fakes/LogCapture.h"
#include "support/ChildProcess.h"

#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <stdexcept>
#include <sys/stat.h>

namespace sorvane {
namespace {

using sorvane::fakes::LogCapture;
using sorvane::testing::MapSettings;

/// A fresh folder under the private config home, with profiles.json holding `json` (none when null).
std::filesystem::path profilesFolder(const std::string& name, const char* json) {
    const std::filesystem::path folder = sorvane::testing::privateConfigHome() / ("profiles-" + name);
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    if (json) {
        std::ofstream(folder / "profiles.json") << json;
    }
    return folder;
}

VoiceProfile stored(const char* id, const char* name, const char* cleanup, PasteMode mode) {
    return VoiceProfile{*UUID::parse(id), name, "ja", "groq-whisper-large-v3", cleanup, "清書して", mode};
}

const VoiceProfile meeting =
    stored("6F1C2D3E-0000-4000-8000-000000000001", "会議メモ", "groq-llama-instant", PasteMode::pasteOnly);
const VoiceProfile chat =
    stored("6F1C2D3E-0000-4000-8000-000000000002", "チャット", "none", PasteMode::pasteThenEnter);

TEST(Profiles, TheBuiltInProfileComesFirstAndTheSettingChoosesAmongTheStoredOnes) {
    VoiceProfile leftover = VoiceProfile::defaultJapanese();
    leftover.id = *UUID::parse("6F1C2D3E-0000-4000-8000-00000000000F");
    const std::filesystem::path folder =
        profilesFolder("two", ProfileStore::encode({leftover, meeting, chat}).c_str());
    MapSettings settings;

    Profiles::Choices choices = Profiles::load(settings, folder);
    ASSERT_EQ(choices.profiles.size(), 3u) << "a stored copy of the built-in profile is not listed twice";
    EXPECT_EQ(choices.profiles[0], VoiceProfile::defaultJapanese());
    EXPECT_EQ(choices.profiles[1], meeting);
    EXPECT_EQ(choices.profiles[2], chat);
    EXPECT_EQ(choices.chosen, 0u);
    EXPECT_FALSE(choices.problem);

    // Chosen by its id, in either case, remembered, and chosen back by the empty id.
    Profiles::choose(settings, Profiles::choiceID(choices, 2));
    EXPECT_EQ(settings.values.at("profile-id"), "6F1C2D3E-0000-4000-8000-000000000002");
    EXPECT_EQ(Profiles::load(settings, folder).chosenProfile(), chat);
    settings.values["profile-id"] = " 6f1c2d3e-0000-4000-8000-000000000001\n";
    EXPECT_EQ(Profiles::load(settings, folder).chosenProfile(), meeting);
    Profiles::choose(settings, Profiles::choiceID(choices, 0));
    EXPECT_FALSE(settings.values.contains("profile-id"));
    EXPECT_EQ(Profiles::load(settings, folder).chosen, 0u);
}

TEST(Profiles, AnythingUnusableLeavesTheBuiltInProfileChosenAndSaysWhy) {
    struct Case {
        const char* name;
        const char* json; ///< nullptr: no file
        const char* profileID;
        const char* problem; ///< the start of the problem line; nullptr: none
        bool fileUnusable;
    };
    const Case cases[] = {
        {"no file and no choice", nullptr, nullptr, nullptr, false},
        {"no file, a choice left from before", nullptr, "6F1C2D3E-0000-4000-8000-000000000001",
         "profile-id=6F1C2D3E-0000-4000-8000-000000000001 names no profile", false},
        {"not JSON", "[{", "6F1C2D3E-0000-4000-8000-000000000001", "profiles.json cannot be used (", true},
        {"a profile without its prompt",
         R"([{"id":"6F1C2D3E-0000-4000-8000-000000000001","displayName":"x","sttLanguageHint":"ja",)"
         R"("transcriptionProviderID":"t","cleanupProviderID":"c","pasteMode":"pasteOnly"}])",
         nullptr, "profiles.json cannot be used (", true},
        {"an empty list", "[]", nullptr, nullptr, false},
        {"a choice that is no id", "[]", "会議メモ", "profile-id=会議メモ names no profile", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path folder = profilesFolder("broken", c.json);
        MapSettings settings;
        if (c.profileID) {
            settings.values["profile-id"] = c.profileID;
        }
        const Profiles::Choices choices = Profiles::load(settings, folder);
        EXPECT_EQ(choices.profiles, std::vector<VoiceProfile>{VoiceProfile::defaultJapanese()});
        EXPECT_EQ(choices.chosen, 0u);
        EXPECT_EQ(choices.fileUnusable, c.fileUnusable);
        if (c.problem) {
            ASSERT_TRUE(choices.problem);
            EXPECT_TRUE(choices.problem->starts_with(c.problem)) << *choices.problem;
        } else {
            EXPECT_FALSE(choices.problem) << *choices.problem;
        }
        // The file is only ever read: a missing one is not created, a broken one not repaired.
        if (c.json) {
            EXPECT_EQ(sorvane::testing::readFile(folder / "profiles.json"), c.json);
        } else {
            EXPECT_FALSE(std::filesystem::exists(folder / "profiles.json"));
        }
        EXPECT_EQ(settings.values.contains("profile-id"), c.profileID != nullptr) << "the choice is kept";
    }
}

// profiles.json is read as the other rule files are: a regular file only, opened without waiting
// on a FIFO, at most 1 MiB. Anything else is a file that cannot be used, said as for an unreadable
// one, and the built-in profile is chosen.
TEST(Profiles, AFileThatIsNotARegularFileOfAFewProfilesIsNotUsedAndNeverWaitedOn) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& file)> make;
        const char* why;
    };
    const auto fifo = [](const std::filesystem::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); };
    const Case cases[] = {
        {"a FIFO no one writes to", fifo, "not a regular file"},
        {"a folder", [](const std::filesystem::path& file) { std::filesystem::create_directory(file); },
         "not a regular file"},
        {"a symbolic link to a FIFO",
         [&](const std::filesystem::path& file) {
             fifo(file.parent_path() / "pipe");
             std::filesystem::create_symlink("pipe", file);
         },
         "not a regular file"},
        {"a character device without end",
         [](const std::filesystem::path& file) { std::filesystem::create_symlink("/dev/zero", file); },
         "not a regular file"},
        {"a list larger than 1 MiB",
         [](const std::filesystem::path& file) {
             std::ofstream(file) << "[" << std::string(1024 * 1024, ' ') << "]";
         },
         "larger than 1 MiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path folder = profilesFolder("special", nullptr);
        c.make(folder / "profiles.json");
        const std::filesystem::file_type type =
            std::filesystem::symlink_status(folder / "profiles.json").type();
        MapSettings settings;
        settings.values["profile-id"] = meeting.id.uuidString();

        const Profiles::Choices choices = Profiles::load(settings, folder);
        EXPECT_EQ(choices.profiles, std::vector<VoiceProfile>{VoiceProfile::defaultJapanese()});
        EXPECT_EQ(choices.chosen, 0u);
        EXPECT_TRUE(choices.fileUnusable);
        ASSERT_TRUE(choices.problem);
        EXPECT_EQ(*choices.problem,
                  "profiles.json cannot be used (filesystem error: cannot read the profiles "
                  "file: " +
                      std::string(c.why) + " [" + (folder / "profiles.json").string() + "])");

        LogCapture log;
        EXPECT_EQ(ProcessingSteps::chosenProfile(settings, folder, PasteMode::pasteThenEnter).id,
                  VoiceProfile::defaultJapanese().id);
        EXPECT_EQ(log.lines(), std::vector<std::string>{"profile problem=" + *choices.problem +
                                                        "; the default profile is used"});
        EXPECT_EQ(std::filesystem::symlink_status(folder / "profiles.json").type(), type) << "left as it was";
    }
}

TEST(Profiles, TheRecordingUsesTheChosenProfileAndItsPasteModeCanOnlyWithholdReturn) {
    const std::filesystem::path folder =
        profilesFolder("recording", ProfileStore::encode({meeting, chat}).c_str());
    MapSettings settings;
    LogCapture log;
    EXPECT_EQ(ProcessingSteps::chosenProfile(settings, folder, PasteMode::pasteThenEnter).id,
              VoiceProfile::defaultJapanese().id);
    EXPECT_TRUE(log.lines().empty()) << "the built-in profile logs nothing";

    settings.values["profile-id"] = meeting.id.uuidString();
    const VoiceProfile chosen = ProcessingSteps::chosenProfile(settings, folder, PasteMode::pasteThenEnter);
    EXPECT_EQ(chosen, meeting);
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"profile id=6F1C2D3E-0000-4000-8000-000000000001 name=会議メモ "
                                       "cleanup=groq-llama-instant language=ja pasteMode=pasteOnly"});

    // A profile that presses Return still gives way to a stop that does not.
    for (const auto& [profileMode, stopMode, expected] :
         {std::tuple{PasteMode::pasteThenEnter, PasteMode::pasteThenEnter, PasteMode::pasteThenEnter},
          std::tuple{PasteMode::pasteThenEnter, PasteMode::pasteOnly, PasteMode::pasteOnly},
          std::tuple{PasteMode::pasteOnly, PasteMode::pasteThenEnter, PasteMode::pasteOnly},
          std::tuple{PasteMode::pasteOnly, PasteMode::pasteOnly, PasteMode::pasteOnly}}) {
        VoiceProfile p = chat;
        p.pasteMode = profileMode;
        EXPECT_EQ(ProcessingSteps::profile(p, stopMode).pasteMode, expected);
    }

    log.clear();
    std::ofstream(folder / "profiles.json") << "{}";
    EXPECT_EQ(ProcessingSteps::chosenProfile(settings, folder, PasteMode::pasteOnly).id,
              VoiceProfile::defaultJapanese().id);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.lines()[0].starts_with("profile problem=profiles.json cannot be used ("));
    EXPECT_TRUE(log.lines()[0].ends_with("); the default profile is used"));
}

/// A transport standing in for the Groq chat service: answers with a chat completion holding
/// `content`, or throws the transport's error, and counts what it was sent.
class ScriptedChat final : public HTTPClient {
public:
    struct Shared {
        int requests = 0;
        std::string url;
        std::string authorization;
        std::chrono::milliseconds timeLimit{0};
    };
    ScriptedChat(std::optional<std::string> content, Shared& shared)
        : content_(std::move(content)), shared_(shared) {}
    HTTPResponse send(const std::string& url, const std::string&, const HTTPHeaders& headers,
                      const std::string&) override {
        ++shared_.requests;
        shared_.url = url;
        shared_.authorization = headers.at("Authorization");
        if (!content_) {
            throw HTTPTransportError("Operation timed out after 5000 milliseconds");
        }
        const std::string escaped = *content_; // the test answers hold no quotes or backslashes
        return {200, R"({"choices":[{"message":{"role":"assistant","content":")" + escaped + R"("}}]})"};
    }

private:
    std::optional<std::string> content_;
    Shared& shared_;
};

TEST(Profiles, TheChatCleanupIsUsedOnlyWhenItIsFaithful) {
    const std::string transcript = "えーと、明日の会議は何時からですか？";
    const std::string ruleBased = "明日の会議は何時からですか？";
    struct Case {
        const char* name;
        std::optional<std::string> answer; ///< nullopt: the request times out
        bool keyStored;
        const char* expected;
        const char* logged; ///< the rejection line's start; nullptr: accepted
    };
    const Case cases[] = {
        {"a faithful tidy-up", "明日の会議は何時からですか？", true, "明日の会議は何時からですか？", nullptr},
        {"a typo fixed", "明日の会議は何時からですか?", true, "明日の会議は何時からですか?", nullptr},
        {"the question answered", "明日の会議は10時からです。", true, ruleBased.c_str(),
         "cleanup chat rejected reason=answered-question"},
        {"an explanation added", "以下が修正後のテキストです：明日の会議は何時からですか？", true,
         ruleBased.c_str(), "cleanup chat rejected reason=added-explanation"},
        {"tags echoed", "<transcription>明日の会議は何時からですか？</transcription>", true,
         ruleBased.c_str(), "cleanup chat rejected reason=added-markup"},
        {"a time-out", std::nullopt, true, ruleBased.c_str(),
         "cleanup chat rejected reason=failed detail=Operation timed out after 5000 milliseconds"},
        {"no key stored", "明日の会議は何時からですか？", false, ruleBased.c_str(),
         "cleanup chat rejected reason=failed detail=no Groq API key is stored for the chat cleanup"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedChat::Shared shared;
        ProcessingSteps::ChatCleanupServices services;
        services.makeHTTPClient = [&](std::chrono::milliseconds limit) {
            shared.timeLimit = limit;
            return std::make_unique<ScriptedChat>(c.answer, shared);
        };
        services.loadGroqAPIKey = [&]() -> std::optional<std::string> {
            return c.keyStored ? std::optional<std::string>("gsk_canary") : std::nullopt;
        };
        services.groqBaseURL = "https://api.groq.test";
        VoiceProfile profile = meeting;
        const std::unique_ptr<CleanupProvider> cleanup = ProcessingSteps::makeCleanup(profile, services);
        EXPECT_EQ(cleanup->id(), "groq-llama-instant");

        LogCapture log;
        EXPECT_EQ(cleanup->clean(transcript, profile.cleanupPrompt), c.expected);
        if (c.logged) {
            ASSERT_EQ(log.lines().size(), 1u);
            EXPECT_TRUE(log.lines()[0].starts_with(c.logged)) << log.lines()[0];
            EXPECT_TRUE(log.lines()[0].ends_with("; the rule-based text is used"));
            EXPECT_EQ(log.lines()[0].find("gsk_canary"), std::string::npos);
            EXPECT_EQ(log.lines()[0].find("10時"), std::string::npos) << "the answer is never logged";
        } else {
            EXPECT_TRUE(log.lines().empty());
        }
        if (c.keyStored) {
            EXPECT_EQ(shared.requests, 1);
            EXPECT_EQ(shared.url, "https://api.groq.test/openai/v1/chat/completions");
            EXPECT_EQ(shared.authorization, "Bearer gsk_canary");
            EXPECT_EQ(shared.timeLimit, ProcessingSteps::chatCleanupTimeLimit);
        } else {
            EXPECT_EQ(shared.requests, 0) << "no request without a key";
        }
    }
}

TEST(Profiles, EachCleanupIDGetsItsCleanup) {
    const ProcessingSteps::ChatCleanupServices none;
    for (const auto& [id, expectedID, expectedText, logged] :
         {std::tuple{"rule-based-filler-removal", "rule-based-filler-removal", "今日は晴れ。", ""},
          std::tuple{"none", "none", "えーと、今日は晴れ。", ""},
          std::tuple{"gpt-cleanup", "rule-based-filler-removal", "今日は晴れ。",
                     "profile cleanup id=gpt-cleanup unknown; rule-based-filler-removal is used"}}) {
        SCOPED_TRACE(id);
        VoiceProfile profile = chat;
        profile.cleanupProviderID = id;
        LogCapture log;
        const std::unique_ptr<CleanupProvider> cleanup = ProcessingSteps::makeCleanup(profile, none);
        EXPECT_EQ(cleanup->id(), expectedID);
        EXPECT_EQ(cleanup->clean("えーと、今日は晴れ。", ""), expectedText);
        EXPECT_EQ(log.lines(), std::string(logged).empty() ? std::vector<std::string>{}
                                                           : std::vector<std::string>{logged});
    }

    // Without the chat's services (a test environment, say) the chat fails into the rule-based text.
    VoiceProfile profile = meeting;
    LogCapture log;
    EXPECT_EQ(ProcessingSteps::makeCleanup(profile, none)->clean("えーと、今日は晴れ。", ""), "今日は晴れ。");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.lines()[0].starts_with("cleanup chat rejected reason=failed detail=no Groq API key"));
}

} // namespace
} // namespace sorvane
