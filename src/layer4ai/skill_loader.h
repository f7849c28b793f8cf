#pragma once
// Skill files: one SKILL.md per folder under knowledge_files/skills, each optionally opening
// with a YAML front matter block. The loader reads the files on every call, so the agent's
// prompt follows edits made while the program runs.
#include <QString>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "layer4ai/agent_interfaces.h"
#include "platform/json_file.h"

namespace lumora::ai {

// The pieces of a SKILL.md text that both the loader and the skill index read.
namespace skill_md {

// Front matter or YAML that cannot be used; what() is the reader's message.
class FrontMatterError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct FrontMatterSplit {
    QString yaml;    // the block between the opening and the closing line
    int body_start;  // index just after the closing line and the white space after it
};

// The front matter block at the very start of `text`: an opening "---" line (trailing white
// space allowed), the shortest block up to a line that starts with "---", CRLF or LF line ends.
// Nothing when the text does not open with such a block. Linear in the text's length.
std::optional<FrontMatterSplit> split_front_matter(const QString& text);

// The text after the front matter, trimmed; the whole text when there is none.
QString strip_front_matter(const QString& text);

// Reads a YAML block as JSON values (YAML 1.1 plain scalars: yes/no/on/off are booleans,
// numbers need a digit form, quoted scalars stay text). Throws FrontMatterError on a syntax
// error, on nesting or alias expansion beyond a sane size, or when the block is not a mapping.
json parse_front_matter(const QString& yaml);

// The front matter of `text` as a record; nothing without a block, or when the block is bad YAML
// or not a mapping.
std::optional<json> read_front_matter(const QString& text);

// Tool names written in table cells as "| `name` |", in order, repeats kept; names starting
// with "-" are placeholders and left out. Adjacent cells share their bar.
std::vector<std::string> table_tool_names(const QString& text);

// The first line that is, once trimmed, neither empty nor starting with "---", "#" or "|",
// cut before its first "。" or else to 60 characters; empty when there is none.
std::string trigger_hint(const QString& text);

// A front-matter value as the text a prompt shows (strings as they are, numbers and booleans
// the way Python prints them); nothing for null, lists and mappings.
std::optional<std::string> scalar_text(const json& value);

// Python truthiness of a front-matter value.
bool truthy(const json& value);

// Decodes a SKILL.md file's bytes (a leading byte order mark dropped). Throws
// FrontMatterError with Python's decoder message for bytes that are not UTF-8.
QString decode(const QByteArray& bytes);

}  // namespace skill_md

struct SkillEntry {
    std::string name;    // the folder's name
    QString path;        // of its SKILL.md
    std::string source;  // always "local"
};

class SkillsLoader {
  public:
    explicit SkillsLoader(const QString& workspace,
                          const QString& skills_subdir = QStringLiteral("knowledge_files/skills"),
                          std::set<std::string> disabled = {});

    const QString& workspace() const { return workspace_; }
    const QString& skills_dir() const { return skills_dir_; }
    const std::set<std::string>& disabled() const { return disabled_; }
    void set_disabled(std::set<std::string> names) { disabled_ = std::move(names); }

    // Folders holding a SKILL.md, sorted by name, disabled ones left out.
    std::vector<SkillEntry> list_skills() const;
    // The raw text of the skill's SKILL.md, front matter included.
    std::optional<std::string> load_skill(const std::string& name) const;
    // "### Skill: {name}", an empty line and the body, per existing skill, joined by "\n\n---\n\n".
    std::string load_skills_for_context(const std::vector<std::string>& names) const;
    // "- **{name}** — {description}" per listed skill; empty when there are none.
    std::string build_skills_summary() const;
    std::vector<std::string> get_always_skills() const;
    std::optional<json> get_skill_metadata(const std::string& name) const;

  private:
    std::optional<QString> read_text(const std::string& name) const;

    QString workspace_;
    QString skills_dir_;
    std::set<std::string> disabled_;
};

// Puts the skills that ship with the program into <workspace>/knowledge_files/skills when that
// folder does not exist yet (a first run). An existing folder is never touched, so a user's
// edits and deletions stand. Returns false (and *error) when the folder could not be made.
bool install_default_skills(const QString& workspace, QString* error = nullptr);

// The names of the shipped skills, sorted.
std::vector<std::string> default_skill_names();

// The agent's skills section from a SkillsLoader over its workspace, whose skills folder is
// first filled with the shipped skills when it does not exist (a SkillsProviderFactory).
std::shared_ptr<SkillsProvider> make_skills_provider(const QString& workspace);

}  // namespace lumora::ai
