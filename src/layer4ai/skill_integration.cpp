/*
 * Keeps an index of skills for matching against user input. initialize scans each folder of
 * <workspace>/knowledge_files/skills once for a SKILL.md and builds file skills from its front
 * matter, tool table and trigger hint. register_code_skill adds or replaces skills supplied in
 * code. Both kinds feed the category index, and one mutex guards all of this state. match_skills
 * scores skills by keyword hits in the input; build_minimal_prompt and build_tools_summary turn
 * skills into prompt text. get_skill_integration hands out one process-wide instance, built on
 * first use and dropped by reset_skill_integration.
 */
#include "layer4ai/skill_integration.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "config/app_config.h"
#include "layer4ai/skill_loader.h"
#include "platform/atomic_file.h"

Q_LOGGING_CATEGORY(lcSkillIntegration, "skill_integration")

namespace lumora::ai {
namespace {

std::vector<QString> split_words(const QString& s) {
    std::vector<QString> words;
    int start = -1;
    // Letting i reach s.size() acts as a final space, so the last word is flushed. For example, "
    // a bc " gives {"a", "bc"}; an empty or all-space string gives none.
    for (int i = 0; i <= s.size(); ++i) {
        const bool space = i == s.size() || s[i].isSpace();
        if (space && start >= 0) {
            words.push_back(s.mid(start, i - start));
            start = -1;
        } else if (!space && start < 0) {
            start = i;
        }
    }
    return words;
}

// A missing priority gives 5. An integer in 32-bit range is taken as is, and a whole float such as
// 3.0 gives 3. A fraction like 2.5, a string, or an out-of-range number also gives 5.
int priority_of(const json& meta) {
    const auto it = meta.find("priority");
    if (it == meta.end()) return 5;
    if (it->is_number_integer()) {
        const long long v = it->get<long long>();
        if (v >= INT32_MIN && v <= INT32_MAX) return static_cast<int>(v);
    }
    if (it->is_number_float()) {
        const double d = it->get<double>();
        if (d == static_cast<double>(static_cast<long long>(d)) && d >= INT32_MIN && d <= INT32_MAX)
            return static_cast<int>(d);
    }
    return 5;
}

std::string category_of(const json& meta) {
    // The Chinese key is tried before the English one. An empty or non-scalar value moves on to
    // the next key, and "general" is used when neither gives text.
    for (const char* key : {"分类", "category"}) {
        const auto it = meta.find(key);
        if (it == meta.end()) continue;
        const auto text = skill_md::scalar_text(*it);
        if (text && !text->empty()) return *text;
    }
    return "general";
}

std::mutex g_shared_mutex;
std::shared_ptr<SkillIntegration> g_shared;

}  // namespace

SkillIntegration::SkillIntegration(const QString& workspace) : workspace_(workspace) {}

bool SkillIntegration::initialized() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return initialized_;
}

void SkillIntegration::initialize() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (initialized_) return;
    // The flag is set before scanning, so a failed scan is not retried. The whole scan runs under
    // the lock, so concurrent callers wait for it.
    initialized_ = true;
    const QDir dir(QDir(workspace_).filePath(QStringLiteral("knowledge_files/skills")));
    if (dir.exists()) {
        // Hidden folders are included, so a dot-named folder with a SKILL.md is indexed too.
        QFileInfoList folders = dir.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
        // Sorting by name makes the load order fixed. That order decides category lists and ties
        // in match_skills.
        std::sort(folders.begin(), folders.end(), [](const QFileInfo& a, const QFileInfo& b) {
            return a.fileName().toStdString() < b.fileName().toStdString();
        });
        for (const QFileInfo& folder : folders) {
            const QString path = folder.absoluteFilePath() + QStringLiteral("/SKILL.md");
            if (!QFileInfo(path).isFile()) continue;
            QByteArray bytes;
            QString error;
            QString text;
            try {
                // A read failure is rethrown as FrontMatterError so that read and decode failures
                // share one warn-and-skip path.
                if (!files::read_all(path, &bytes, &error))
                    throw skill_md::FrontMatterError(error.toStdString());
                text = skill_md::decode(bytes);
            } catch (const skill_md::FrontMatterError& e) {
                qCWarning(lcSkillIntegration).noquote()
                    << QStringLiteral("解析技能文件失败 %1: %2").arg(path, QString::fromUtf8(e.what()));
                continue;
            }
            // Missing or unreadable front matter becomes an empty object, so the category and
            // priority fall back to their defaults.
            const json meta = skill_md::read_front_matter(text).value_or(json::object());
            SkillReference ref;
            // The skill is named after its folder; a name in the front matter is not used.
            ref.name = folder.fileName().toStdString();
            ref.category = category_of(meta);
            ref.priority = priority_of(meta);
            ref.tools = skill_md::table_tool_names(text);
            ref.trigger_hint = skill_md::trigger_hint(text);
            add_to_category_locked(ref.category, ref.name);
            file_skills_.push_back(std::move(ref));
        }
    }
    qCInfo(lcSkillIntegration).noquote() << QStringLiteral("技能索引已初始化：%1 个文件技能，%2 个代码技能")
                                                .arg(file_skills_.size())
                                                .arg(code_skills_.size());
}

// Callers must already hold mutex_; this adds to the index without locking.
void SkillIntegration::add_to_category_locked(const std::string& category, const std::string& name) {
    category_index_[category].push_back(name);
}

void SkillIntegration::register_code_skill(const SkillReference& ref) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(code_skills_.begin(), code_skills_.end(),
                           [&](const SkillReference& r) { return r.name == ref.name; });
    // A code skill with an existing name is overwritten in place and keeps its position in
    // code_skills_.
    if (it != code_skills_.end())
        *it = ref;
    else
        code_skills_.push_back(ref);
    add_to_category_locked(ref.category, ref.name);
}

std::vector<SkillMatch> SkillIntegration::match_skills(const std::string& user_input, int top_k) {
    // initialize takes mutex_ itself, so it must run before the lock below is taken.
    initialize();
    const QString input = QString::fromStdString(user_input).toLower();
    std::vector<SkillMatch> scored;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A code skill takes the place of a file skill of the same name; new names follow.
        std::vector<SkillReference> candidates = file_skills_;
        for (const SkillReference& code : code_skills_) {
            auto it = std::find_if(candidates.begin(), candidates.end(),
                                   [&](const SkillReference& r) { return r.name == code.name; });
            if (it != candidates.end())
                *it = code;
            else
                candidates.push_back(code);
        }
        for (SkillReference& ref : candidates) {
            double score = 0.0;
            // Each trigger-hint word found in the lowercased input adds 0.4, and each tool name
            // found adds 0.2. For example, hint "translate text" with tools {"web_search"} and
            // input "please translate" scores 0.4. Tests are substring tests, and a repeated hint
            // word counts each time.
            for (const QString& token : split_words(QString::fromStdString(ref.trigger_hint)))
                if (input.contains(token.toLower())) score += 0.4;
            for (const std::string& tool : ref.tools)
                if (input.contains(QString::fromStdString(tool).toLower())) score += 0.2;
            // The reference can be moved, since candidates is a local copy.
            if (score > 0) scored.push_back(SkillMatch{ref.name, score, std::move(ref)});
        }
    }
    // Higher score first, then higher priority. The stable sort keeps the candidate order for full
    // ties: sorted file skills, then new code skills.
    std::stable_sort(scored.begin(), scored.end(), [](const SkillMatch& a, const SkillMatch& b) {
        if (a.score != b.score) return a.score > b.score;
        return a.reference.priority > b.reference.priority;
    });
    // A non-positive top_k returns nothing, even though scoring has already been done.
    if (top_k <= 0) return {};
    if (scored.size() > static_cast<size_t>(top_k)) scored.resize(top_k);
    return scored;
}

std::optional<SkillReference> SkillIntegration::reference_locked(const std::string& name) const {
    // Callers must hold mutex_. File skills are searched first, so a name in both lists gives the
    // file version here, while match_skills uses the code version.
    for (const auto* list : {&file_skills_, &code_skills_})
        for (const SkillReference& r : *list)
            if (r.name == name) return r;
    return std::nullopt;
}

std::optional<SkillReference> SkillIntegration::get_skill_reference(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reference_locked(name);
}

std::vector<SkillReference> SkillIntegration::get_category_skills(const std::string& category) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<SkillReference> refs;
    const auto it = category_index_.find(category);
    if (it == category_index_.end()) return refs;
    for (const std::string& name : it->second)
        if (auto ref = reference_locked(name)) refs.push_back(std::move(*ref));
    return refs;
}

std::string SkillIntegration::build_minimal_prompt(const std::vector<SkillMatch>& matches) {
    if (matches.empty()) return std::string();
    std::string out = "## 技能匹配";
    for (const SkillMatch& m : matches) {
        char score[32];
        // One decimal place; e.g. a score of 0.6000000000000001 prints as "0.6".
        std::snprintf(score, sizeof score, "%.1f", m.score);
        out += "\n- **" + m.name + "** [" + m.reference.category + "] (score=" + score + ")";
        out += "\n  触发: " + m.reference.trigger_hint;
        out += "\n  工具: ";
        // At most the first five tools are shown, joined by arrows.
        for (size_t i = 0; i < m.reference.tools.size() && i < 5; ++i) {
            if (i) out += " → ";
            out += m.reference.tools[i];
        }
    }
    return out;
}

std::string SkillIntegration::build_tools_summary() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out = "# 可用工具分类";
    for (const auto& [category, names] : category_index_) {
        std::vector<std::string> tools;
        for (const std::string& name : names) {
            const auto ref = reference_locked(name);
            if (!ref) continue;
            for (const std::string& tool : ref->tools)
                if (std::find(tools.begin(), tools.end(), tool) == tools.end()) tools.push_back(tool);
        }
        out += "\n\n### " + category + ": ";
        for (size_t i = 0; i < tools.size(); ++i) {
            if (i) out += ", ";
            out += tools[i];
        }
    }
    return out;
}

size_t SkillIntegration::file_skill_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return file_skills_.size();
}

size_t SkillIntegration::code_skill_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return code_skills_.size();
}

std::shared_ptr<SkillIntegration> get_skill_integration(const QString& workspace) {
    std::lock_guard<std::mutex> lock(g_shared_mutex);
    if (!g_shared) {
        QString ws = workspace;
        // Default skills are installed into the base directory only when no workspace is given.
        // Once the instance exists, any workspace argument is ignored.
        if (ws.isEmpty()) {
            ws = config::get_base_dir();
            install_default_skills(ws);
        }
        auto created = std::make_shared<SkillIntegration>(ws);
        // The index is built before the instance is published, all under the global lock, so no
        // caller sees an instance that has not been initialised.
        created->initialize();
        g_shared = std::move(created);
    }
    return g_shared;
}

void reset_skill_integration() {
    std::lock_guard<std::mutex> lock(g_shared_mutex);
    // Holders of the old pointer keep their instance; the next get_skill_integration call builds
    // and scans a new one.
    g_shared.reset();
}

}  // namespace lumora::ai
