#pragma once
// The families the control layer's catalogue is made of. Each family's file holds its tools'
// schemas and the handlers behind them; the catalogue calls the registrations in the order the
// model is shown the tools.
#include <memory>
#include <mutex>
#include <string>

#include "layer4ai/control_handlers.h"
#include "layer4ai/llm_control.h"

namespace lumora::ai::tools {

// The browser session the web tools share. The calls of one reply may run side by side, so
// they take turns; a session whose browser stopped answering is replaced on the next call.
class WebSession {
  public:
    std::string call(const std::string& tool, const json& args);
    void close();

  private:
    std::shared_ptr<WebNavigator> browser();

    std::mutex mutex_;
    std::shared_ptr<WebNavigator> web_;
};

void register_file_tools(AIControlLayer& layer);
void register_code_tools(AIControlLayer& layer);
void register_web_tools(AIControlLayer& layer, WebSession& session);
void register_image_tools(AIControlLayer& layer);
void register_search_tools(AIControlLayer& layer);
void register_calculator_tools(AIControlLayer& layer);
void register_memory_knowledge_tools(AIControlLayer& layer, const std::string& user_id,
                                     std::shared_ptr<KnowledgeDomains> knowledge);
void register_file_management_tools(AIControlLayer& layer);
void register_email_tools(AIControlLayer& layer);
void register_document_tools(AIControlLayer& layer);
void register_bilibili_tools(AIControlLayer& layer, const std::string& app_dir);
void register_paint_tools(AIControlLayer& layer);
void register_paint_skill_tools(AIControlLayer& layer);

}  // namespace lumora::ai::tools
