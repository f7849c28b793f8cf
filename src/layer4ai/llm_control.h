#pragma once
// The agent's local hands: the builder of the tool registry the model's calls go through
// (ToolRegistry::validate_and_call, the one call path) and the catalogue behind it, with the
// examples the registry leaves out. The tools themselves come in families, one file each
// under tools/.
// Facilities that live in other modules (web navigation, paint, image generation) are
// reached through factories those modules register, the knowledge domains through the
// layer's options; without one, their tools stay listed and answer with a fixed
// "unavailable" text.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "layer4ai/agent_interfaces.h"
#include "layer4ai/tool_registry.h"
#include "platform/json_file.h"

namespace lumora::ai {

class BaseLLM;
class SkillDecisionEngine;
namespace tools {
class WebSession;
}

// ---- Facilities that other modules plug in ------------------------------------------------

struct Favorite {
    std::string group, name, url;
};
struct SearchTemplate {
    std::string group, name, url_template;
};

// A browser session driven for the web tools. Every call may throw; the handler turns the
// error into its failure text.
class WebNavigator {
  public:
    virtual ~WebNavigator() = default;
    // Whether the session's browser still answers; never starts one.
    virtual bool alive() = 0;
    virtual void close() = 0;
    virtual bool go_to(const std::string& target) = 0;
    virtual bool new_tab(const std::string& target) = 0;
    virtual void add_favorite(const std::string& name, const std::string& url, const std::string& group) = 0;
    virtual std::vector<Favorite> list_favorites(const std::string& group) = 0;
    virtual bool current_page_to_favorite(const std::string& name, const std::string& group) = 0;
    virtual bool search_on_site(const std::string& site, const std::string& query) = 0;
    virtual void add_search_template(const std::string& name, const std::string& url_template,
                                     const std::string& group) = 0;
    virtual std::vector<SearchTemplate> list_search_templates(const std::string& group) = 0;
    virtual bool remove_search_template(const std::string& name) = 0;
};
using WebNavigatorFactory = std::function<std::shared_ptr<WebNavigator>()>;
void set_web_navigator_factory(WebNavigatorFactory factory);
// Plugs the desktop's web navigation (favourites, default browser, automation browser) in.
void register_web_navigator();

// The paint drawing API: calls by the paint tool's own name with the tool's arguments. Every
// call may throw. `call` returns the API's answer (a flag, a path or a result map).
class PaintApi {
  public:
    virtual ~PaintApi() = default;
    virtual json call(const std::string& function, const json& args) = 0;
};
using PaintApiFactory = std::function<std::shared_ptr<PaintApi>()>;
void set_paint_api_factory(PaintApiFactory factory);
// Plugs the paint program's drawing API (the one the ball opens too) in as the paint facility.
void register_paint_api();

struct ImageResult {
    bool success = false;
    std::string image_url;
    std::string error;
};
// Generates one image from a description with the named model.
using ImageGenerator = std::function<ImageResult(const std::string& model, const std::string& description)>;
void set_image_generator(ImageGenerator generator);

// ---- Path guard ---------------------------------------------------------------------------

struct GuardedPath {
    bool allowed = false;
    std::string error;  // the refusal text when not allowed
    std::string path;   // the cleaned, absolute, canonical path to act on
};
// `home` and `cwd` default to the process's own.
GuardedPath guard_path(const std::string& raw, const std::string& home = {}, const std::string& cwd = {});

// ---- Document readers (outside input) ------------------------------------------------------

// Every page's text, in order. Throws std::runtime_error for a file that is not a PDF.
std::vector<std::string> pdf_page_texts(const std::string& bytes);

struct WordContent {
    std::vector<std::string> paragraphs;                        // top-level body paragraphs
    std::vector<std::vector<std::vector<std::string>>> tables;  // table -> row -> cell
};
// Reads word/document.xml out of a .docx archive's bytes. Throws std::runtime_error when the
// archive or its XML is unreadable.
WordContent read_docx(const std::string& bytes);
WordContent parse_word_document_xml(const std::string& xml);

// ---- The control layer --------------------------------------------------------------------

class AIControlLayer : public ControlLayerProvider {
  public:
    struct Options {
        // The model used only to test that one is available; built from the settings when null.
        std::shared_ptr<BaseLLM> llm;
        std::string user_id = "default_user";
        // Where the Bilibili cookie file is looked up; the application directory when empty.
        std::string app_dir;
        // What the knowledge tools search and write; without it they answer that it is missing.
        std::shared_ptr<KnowledgeDomains> knowledge;
    };
    AIControlLayer();
    explicit AIControlLayer(Options options);
    ~AIControlLayer() override;

    std::shared_ptr<ToolRegistry> registry() override { return registry_; }
    void close() override;

    json get_tool_definitions() const;
    std::vector<std::string> get_available_tools() const;
    std::optional<json> get_tool_info(const std::string& tool_name) const;
    void _register_tool(const std::string& name, const std::string& description, ToolFunc func,
                        json parameters, std::vector<std::string> required_params,
                        std::optional<ToolCategory> category, std::vector<std::string> examples = {});
    json _get_tools_definition() const;
    std::string _format_tools_list() const;

    std::string analyze_drawing_request(const std::string& user_request,
                                        const json& context = json::object());
    std::string get_skill_guide(const std::optional<std::string>& skill_name,
                                const std::optional<std::string>& category = std::nullopt);
    std::string list_available_skills(const std::optional<std::string>& category = std::nullopt);
    std::string get_tool_parameters_template(const std::string& tool_name) const;

  private:
    // Lists the tool families (tools/), in the order the model is shown their tools.
    void register_catalogue();

    Options opts_;
    std::vector<ToolDefinition> tools_;
    std::map<std::string, std::size_t> index_;
    std::shared_ptr<ToolRegistry> registry_;
    std::unique_ptr<SkillDecisionEngine> engine_;
    std::unique_ptr<tools::WebSession> web_;
};

// The program's tool catalogue for a user (the agent's control_layer option).
std::shared_ptr<ControlLayerProvider> make_control_layer(const ControlLayerContext& context);

}  // namespace lumora::ai
