/*
 * A dialog for choosing a model provider and model name, entering that provider's credentials,
 * saving them into the app config, importing them from a .env file, and testing a connection. The
 * constructor loads the config once and builds the credential rows through _on_provider_changed,
 * which rebuilds the rows and refills them from the loaded config on every provider switch.
 * _on_save re-reads the config file, replaces only the chosen provider's keys and writes it back.
 * A connection test runs on a detached thread that reaches the dialog only through a shared
 * TestChannel, whose signal is queued back onto the dialog's thread.
 */
#include "funcUI/config_dialog.h"

#include <QComboBox>
#include <QDesktopServices>
#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "api/agent_settings.h"
#include "config/app_config.h"
#include "platform/env_table.h"
#include "platform/secret.h"
#include "platform/text_util.h"

// Warnings go here when saving fails and when a connection test throws.
Q_LOGGING_CATEGORY(lcConfigDialog, "config_dialog")

namespace lumora::ui {

namespace {

// One name serves both as a field row's key and as the top-level config entry; this value is kept
// out of the stored credentials.
const char* const kEmbeddingModelKey = "embedding_model";

// A fixed prompt sent by each connection test; the replies shown are cut to kReplyCut and error
// texts to kErrorCut code points.
const QString kProbeMessage = QStringLiteral("你好，请用一句话介绍自己");
constexpr double kProbeTemperature = 0.1;
constexpr int kReplyCut = 80;
constexpr int kErrorCut = 120;

// Both %1 take the same URL, so the link's text is its own target.
QString key_page(const char* url) {
    return QStringLiteral("获取地址：<a href=\"%1\">%1</a>").arg(QLatin1String(url));
}

// Empty for a non-object, a missing key or a value that is not a string, so a stored number reads
// as empty.
QString str_of(const json& obj, const std::string& key) {
    if (!obj.is_object()) return QString();
    const auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return QString();
    return QString::fromStdString(it->get<std::string>());
}

}  // namespace

// Shared by the dialog and its test thread. The thread reports only while the dialog
// exists; the dialog clears the pointer under the lock when it goes, and raises the cancel
// flag so a request still in flight stops early.
struct ConfigDialog::TestChannel {
    std::mutex mutex;
    ConfigDialog* dialog = nullptr;
    std::atomic<bool> cancel{false};

    // The lock is held while emitting, and the destructor takes the same lock, so once it has
    // cleared `dialog` no emit can still be running. The connection is queued, so emitting only
    // posts an event and never waits for the slot. An empty text only re-enables the test button.
    void report(const QString& text, bool error = false, bool warning = false, bool success = false) {
        std::lock_guard<std::mutex> lock(mutex);
        if (dialog) emit dialog->_test_result(text, error, warning, success);
    }
};

namespace {

// Declared here so the constructor's code can refer to it; it is defined at the end, after the
// channel type is complete.
void run_connection_test(api::AgentSettings* agent, const QString& provider, const QString& model,
                         const std::map<QString, QString>& fields,
                         const std::shared_ptr<ConfigDialog::TestChannel>& channel);

}  // namespace

// Built on the first call and kept for the program's life, so pointers into it from find_provider
// stay valid. Each entry holds the stored key, the display name, the default model, the model list
// and the guide text. The table's order is the combo box's order. The "custom" entry has no
// default model and an empty list, so switching to it leaves the model field empty.
const std::vector<ConfigDialog::Provider>& ConfigDialog::providers() {
    static const std::vector<Provider> table = {
        {QStringLiteral("zhipu"),
         QStringLiteral("智谱 ZhipuAI"),
         QStringLiteral("GLM-4.7-Flash"),
         {QStringLiteral("GLM-4.7-Flash"), QStringLiteral("GLM-4.6V-Flash"),
          QStringLiteral("GLM-4.1V-Thinking-Flash"), QStringLiteral("GLM-5.1")},
         key_page("https://open.bigmodel.cn/usercenter/apikeys")},
        {QStringLiteral("dashscope"),
         QStringLiteral("阿里通义 DashScope"),
         QStringLiteral("tongyi-xiaomi-analysis-pro"),
         {QStringLiteral("tongyi-xiaomi-analysis-pro"), QStringLiteral("qwen3-max-2026-01-23"),
          QStringLiteral("tongyi-xiaomi-analysis-flash"), QStringLiteral("qwen3-vl-flash-2026-01-22")},
         key_page("https://bailian.console.aliyun.com/?apiKey=1")},
        {QStringLiteral("deepseek"),
         QStringLiteral("DeepSeek"),
         QStringLiteral("deepseek-chat"),
         {QStringLiteral("deepseek-chat"), QStringLiteral("deepseek-reasoner")},
         key_page("https://platform.deepseek.com/api_keys")},
        {QStringLiteral("ark"),
         QStringLiteral("字节豆包 Ark"),
         QStringLiteral("doubao-seed-2-0-pro-260215"),
         {QStringLiteral("doubao-seed-2-0-pro-260215"), QStringLiteral("doubao-seed-code-preview-251028"),
          QStringLiteral("deepseek-r1-250528"), QStringLiteral("deepseek-v3-2-251201")},
         key_page("https://console.volcengine.com/ark/region:ark+cn-beijing/apiKey")},
        {QStringLiteral("xunfei"),
         QStringLiteral("科大讯飞 iFlytek"),
         QStringLiteral("generalv3.5"),
         {QStringLiteral("generalv3"), QStringLiteral("generalv3.5"), QStringLiteral("4.0Ultra")},
         key_page("https://console.xfyun.cn/services/bm35")},
        {QStringLiteral("moonshot"),
         QStringLiteral("月之暗面 Kimi"),
         QStringLiteral("moonshot-v1-8k"),
         {QStringLiteral("moonshot-v1-8k"), QStringLiteral("moonshot-v1-32k"),
          QStringLiteral("moonshot-v1-128k")},
         key_page("https://platform.moonshot.cn/console/api-keys")},
        {QStringLiteral("ollama"),
         QStringLiteral("Ollama 本地模型"),
         QStringLiteral("qwen2.5:7b"),
         {QStringLiteral("qwen2.5:7b"), QStringLiteral("llama3:8b"), QStringLiteral("gemma2:9b"),
          QStringLiteral("mistral:7b")},
         QStringLiteral("需先安装并启动 Ollama 服务：<a href=\"https://ollama.com\">https://ollama.com</a>")},
        {QStringLiteral("custom"),
         QStringLiteral("自定义 OpenAI 兼容接口"),
         QString(),
         {},
         QStringLiteral("输入支持 OpenAI API 格式的第三方服务商地址")},
    };
    return table;
}

namespace {

// A field's value as it may be stored or sent. Protected text pasted into a field is not a
// key: it would only be sent to the provider as one.
QString usable(const QString& field) {
    // Surrounding whitespace is stripped. A protected value turns into an empty string, so the
    // save checks report that field as missing.
    const QString value = text::strip(field);
    return secret::is_protected(value.toStdString()) ? QString() : value;
}

const ConfigDialog::Provider* find_provider(const QString& key) {
    for (const auto& p : ConfigDialog::providers())
        if (p.key == key) return &p;
    // Null for a key outside the table, such as a stored provider name that is not listed.
    return nullptr;
}

// (stored key, label) pairs of a provider with plain key rows; ollama and custom have none.
std::vector<std::pair<QString, QString>> key_list(const QString& provider) {
    if (provider == QLatin1String("ollama") || provider == QLatin1String("custom")) return {};
    if (provider == QLatin1String("xunfei"))
        return {{QStringLiteral("xunfei_appid"), QStringLiteral("APPID")},
                {QStringLiteral("xunfei_key"), QStringLiteral("API Key")},
                {QStringLiteral("xunfei_secret"), QStringLiteral("API Secret")}};
    // For example "moonshot" gives one row stored as "moonshot_key"; this matches the "moonshot_"
    // prefix that _on_save clears before storing.
    return {{provider + QStringLiteral("_key"), QStringLiteral("API Key")}};
}

QLabel* hint_label(const QString& text, const char* color) {
    auto* label = new QLabel(text);
    // Plain text, so the "\n" in the hints shows as a line break and nothing in the text is read
    // as markup.
    label->setTextFormat(Qt::PlainText);
    label->setStyleSheet(
        QStringLiteral("color: %1; font-size: 12px; padding: 8px;").arg(QLatin1String(color)));
    label->setWordWrap(true);
    return label;
}

}  // namespace

ConfigDialog::ConfigDialog(QWidget* parent, bool first_run, AgentSettingsFn agent)
    : QDialog(parent),
      _first_run(first_run),
      _agent(std::move(agent)),
      _test_channel(std::make_shared<TestChannel>()) {
    // Set before anything can start a test, so reports have somewhere to go.
    _test_channel->dialog = this;
    setWindowTitle(first_run ? QStringLiteral("欢迎使用 Lumora") : QStringLiteral("模型配置"));
    // The first run is taller to make room for the welcome text.
    setFixedSize(520, first_run ? 500 : 460);
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);

    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(8);

    if (first_run) {
        auto* welcome =
            new QLabel(QStringLiteral("欢迎使用 Lumora！\n请先配置一个大模型以启用 AI 辅助功能。\n"
                                      "你也可以稍后通过右键菜单「模型配置」更改。"));
        welcome->setTextFormat(Qt::PlainText);
        welcome->setWordWrap(true);
        welcome->setStyleSheet(QStringLiteral("font-size: 13px; color: #555; padding: 6px;"));
        layout->addWidget(welcome);
    }

    auto* provider_row = new QHBoxLayout;
    provider_row->addWidget(new QLabel(QStringLiteral("模型提供商：")));
    _provider_combo = new QComboBox;
    // Each item's data is the provider key, which current_provider() and findData read.
    for (const auto& p : providers()) _provider_combo->addItem(p.display_name, p.key);
    provider_row->addWidget(_provider_combo, 1);
    layout->addLayout(provider_row);

    auto* model_row = new QHBoxLayout;
    model_row->addWidget(new QLabel(QStringLiteral("模型名称：")));
    _model_combo = new QComboBox;
    _model_combo->setEditable(true);
    _model_combo->lineEdit()->setPlaceholderText(QStringLiteral("输入或选择模型名称"));
    model_row->addWidget(_model_combo, 1);
    layout->addLayout(model_row);

    _api_group = new QGroupBox(QStringLiteral("API 配置"));
    // The layout is owned by the group; _on_provider_changed reaches it again through
    // _api_group->layout().
    new QVBoxLayout(_api_group);
    layout->addWidget(_api_group);

    _guide_label = new QLabel;
    _guide_label->setTextFormat(Qt::RichText);
    // Link clicks go through the handler below instead of opening on their own, so only http and
    // https targets open.
    _guide_label->setOpenExternalLinks(false);
    _guide_label->setWordWrap(true);
    _guide_label->setStyleSheet(QStringLiteral("color: #2980b9; font-size: 11px;"));
    // The targets are the table's own provider pages; only web links are followed.
    connect(_guide_label, &QLabel::linkActivated, this, [](const QString& link) {
        const QUrl url(link);
        if (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http"))
            QDesktopServices::openUrl(url);
    });
    layout->addWidget(_guide_label);

    _status_label = new QLabel;
    _status_label->setTextFormat(Qt::PlainText);
    _status_label->setWordWrap(true);
    _set_status(QString(), Status::Plain);
    layout->addWidget(_status_label);

    layout->addStretch();

    auto* buttons = new QHBoxLayout;
    _test_btn = new QPushButton(QStringLiteral("测试连接"));
    _test_btn->setFixedWidth(100);
    _import_btn = new QPushButton(QStringLiteral("导入 .env"));
    _import_btn->setToolTip(QStringLiteral("从项目根目录的 .env 文件导入已有配置"));
    _cancel_btn = new QPushButton(QStringLiteral("取消"));
    _save_btn = new QPushButton(first_run ? QStringLiteral("保存并继续") : QStringLiteral("保存"));
    _save_btn->setStyleSheet(QStringLiteral("font-weight: bold; padding: 6px 24px;"));
    buttons->addWidget(_test_btn);
    buttons->addWidget(_import_btn);
    buttons->addStretch();
    buttons->addWidget(_cancel_btn);
    buttons->addWidget(_save_btn);
    layout->addLayout(buttons);
    // Set once the buttons belong to the dialog; before that the dialog would not know it and
    // would make "测试连接", its first auto-default button, the one Enter presses.
    for (QPushButton* b : {_test_btn, _import_btn, _cancel_btn}) b->setAutoDefault(false);
    _save_btn->setDefault(true);

    connect(_test_btn, &QPushButton::clicked, this, &ConfigDialog::_on_test);
    connect(_import_btn, &QPushButton::clicked, this, &ConfigDialog::_on_import_env);
    connect(_cancel_btn, &QPushButton::clicked, this, &QDialog::reject);
    connect(_save_btn, &QPushButton::clicked, this, &ConfigDialog::_on_save);
    // Queued, so a result reported from the test thread runs _on_test_result on the dialog's
    // thread.
    connect(this, &ConfigDialog::_test_result, this, &ConfigDialog::_on_test_result, Qt::QueuedConnection);

    // Kept for _fill_fields; it is not re-read while the dialog is open, except that _on_save
    // reads the file again for itself.
    _config = config::load_config();
    _api_keys = _config.contains("api_keys") ? _config["api_keys"] : json::object();
    const QString stored = str_of(_config, "llm_provider");
    // With no stored provider "zhipu" is chosen. For an unknown stored key the index is -1 and the
    // combo stays on its first item.
    const int index = _provider_combo->findData(stored.isEmpty() ? QStringLiteral("zhipu") : stored);
    {
        // The fields are built below in every case: a combo box does not signal a change to
        // its current item.
        const QSignalBlocker block(_provider_combo);
        if (index >= 0) _provider_combo->setCurrentIndex(index);
    }
    // Builds the fields for the chosen provider; this must run before the signal is connected, or
    // setting the index would build them twice.
    _on_provider_changed(_provider_combo->currentIndex());
    connect(_provider_combo, qOverload<int>(&QComboBox::currentIndexChanged), this,
            &ConfigDialog::_on_provider_changed);
    // Applied after _on_provider_changed has put in the provider's default model, so a stored
    // model name wins.
    const QString model = str_of(_config, "llm_model");
    if (!model.isEmpty()) _model_combo->setEditText(model);
}

// The thread may outlive the dialog: it shares ownership of the channel, sees a null dialog from
// now on, and probe_model can see the raised cancel flag through its pointer.
ConfigDialog::~ConfigDialog() {
    std::lock_guard<std::mutex> lock(_test_channel->mutex);
    _test_channel->dialog = nullptr;
    _test_channel->cancel = true;
}

QString ConfigDialog::current_provider() const {
    return _provider_combo->currentData().toString();
}

// Null when the current provider has no row with this key.
QLineEdit* ConfigDialog::key_field(const QString& key) const {
    for (const auto& f : _key_inputs)
        if (f.key == key) return f.edit;
    return nullptr;
}

// Grey for Plain; red, orange and green for error, warning and success.
void ConfigDialog::_set_status(const QString& text, Status kind) {
    const char* color = "#888";
    switch (kind) {
        case Status::Error:
            color = "#e74c3c";
            break;
        case Status::Warning:
            color = "#f39c12";
            break;
        case Status::Success:
            color = "#27ae60";
            break;
        case Status::Plain:
            break;
    }
    _status_label->setStyleSheet(QStringLiteral("color: %1; font-size: 11px;").arg(QLatin1String(color)));
    _status_label->setText(text);
}

// Rows are recorded in _key_inputs in build order, which is the order in which _on_save reports
// missing fields. The toggle's connection uses the edit as context, so it goes away with the edit.
void ConfigDialog::_build_key_row(QVBoxLayout* layout, const QString& key, const QString& label, bool secret,
                                  const QString& placeholder) {
    auto* row = new QHBoxLayout;
    auto* name = new QLabel(label + QStringLiteral("："));
    name->setFixedWidth(80);
    row->addWidget(name);
    auto* edit = new QLineEdit;
    edit->setPlaceholderText(placeholder);
    edit->setStyleSheet(QStringLiteral("padding: 4px 6px;"));
    row->addWidget(edit, 1);
    if (secret) {
        edit->setEchoMode(QLineEdit::Password);
        auto* toggle = new QPushButton(QStringLiteral("显示"));
        toggle->setCheckable(true);
        toggle->setFixedWidth(42);
        toggle->setFocusPolicy(Qt::NoFocus);
        connect(toggle, &QPushButton::toggled, edit, [edit, toggle](bool shown) {
            edit->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
            toggle->setText(shown ? QStringLiteral("隐藏") : QStringLiteral("显示"));
        });
        row->addWidget(toggle);
    }
    layout->addLayout(row);
    _key_inputs.push_back({key, label, edit});
}

// Called with the combo's new index; an index with no table entry leaves the model list empty and
// builds rows from key_list alone.
void ConfigDialog::_on_provider_changed(int index) {
    const QString provider = _provider_combo->itemData(index).toString();
    const Provider* p = find_provider(provider);

    _model_combo->clear();
    if (p) {
        _model_combo->addItems(p->models);
        _model_combo->setEditText(p->default_model);
    }

    // The recorded rows point at edits owned by _api_fields, so the list is cleared before the old
    // container and its edits are deleted. The first call deletes a null pointer, which does
    // nothing.
    _key_inputs.clear();
    delete _api_fields;
    _api_fields = new QWidget;
    auto* fields = new QVBoxLayout(_api_fields);
    fields->setContentsMargins(0, 0, 0, 0);
    _api_group->layout()->addWidget(_api_fields);

    if (provider == QLatin1String("ollama")) {
        fields->addWidget(
            hint_label(QStringLiteral("本地模型无需 API Key\n请确保已安装 Ollama 并启动服务"), "#27ae60"));
        _build_key_row(fields, QStringLiteral("embedding_model"), QStringLiteral("向量模型"), false,
                       QStringLiteral("长期记忆用，默认 bge-m3"));
    } else if (provider == QLatin1String("custom")) {
        fields->addWidget(hint_label(
            QStringLiteral("支持任何兼容 OpenAI API 格式的服务商\n如硅基流动、火山引擎等"), "#2980b9"));
        _build_key_row(fields, QStringLiteral("custom_name"), QStringLiteral("服务商"), false,
                       QStringLiteral("如：硅基流动、火山引擎等"));
        _build_key_row(fields, QStringLiteral("custom_base_url"), QStringLiteral("Base URL"), false,
                       QStringLiteral("https://api.example.com/v1"));
        _build_key_row(fields, QStringLiteral("custom_key"), QStringLiteral("API Key"), true,
                       QStringLiteral("请输入 API Key"));
        _build_key_row(fields, QStringLiteral("embedding_model"), QStringLiteral("向量模型"), false,
                       QStringLiteral("长期记忆用，如 text-embedding-3-small；留空则不开启"));
    } else {
        for (const auto& [key, label] : key_list(provider))
            _build_key_row(fields, key, label, true, QStringLiteral("请输入") + label);
    }

    // Fills the new rows, then warns about any stored values that could not be opened, listing
    // their labels.
    const QStringList unopenable = _fill_fields(provider);
    _guide_label->setText(p ? p->guide : QString());
    if (unopenable.isEmpty())
        _set_status(QString(), Status::Plain);
    else
        _set_status(QStringLiteral("已保存的 %1 无法解密（本机的密钥文件缺失或已更换），请重新输入")
                        .arg(unopenable.join(QStringLiteral("、"))),
                    Status::Warning);
}

QStringList ConfigDialog::_fill_fields(const QString& provider) {
    // Per-provider objects, for example api_keys {"deepseek": {"deepseek_key": …}}, are used when
    // present and non-empty; otherwise keys are read from the flat api_keys object. If api_keys is
    // not an object, every read is empty.
    json source = _api_keys;
    if (_api_keys.is_object()) {
        const auto nested = _api_keys.find(provider.toStdString());
        if (nested != _api_keys.end() && nested->is_object() && !nested->empty()) source = *nested;
    }
    // A value still protected here could not be opened (its key file is missing or another
    // one): it is no key, so it is neither shown nor sent, and the user is asked for it again.
    QStringList unopenable;
    // Empty values leave the field untouched; each protected value's label is listed once, even if
    // both places below hold one.
    auto fill = [&](const QString& label, QLineEdit* edit, const QString& value) {
        if (value.isEmpty()) return;
        if (secret::is_protected(value.toStdString())) {
            if (!unopenable.contains(label)) unopenable << label;
            return;
        }
        edit->setText(value);
    };
    for (const auto& f : _key_inputs) {
        // The embeddings model is read from the top level of the config instead, just below.
        if (f.key == QLatin1String(kEmbeddingModelKey)) continue;
        fill(f.label, f.edit, str_of(source, f.key.toStdString()));
    }
    if (QLineEdit* embedding = key_field(QLatin1String(kEmbeddingModelKey)))
        embedding->setText(str_of(_config, kEmbeddingModelKey));
    if (provider == QLatin1String("custom")) {
        // Top-level values are filled after the per-provider ones, so a non-empty top-level value
        // wins. An unopenable one is listed under its raw key name.
        for (const char* top : {"custom_name", "custom_base_url"}) {
            fill(QString::fromLatin1(top), key_field(QLatin1String(top)), str_of(_config, top));
        }
        // A hand-written file may carry the key only at the top level, where the settings
        // themselves read it first.
        QLineEdit* key = key_field(QStringLiteral("custom_key"));
        if (key->text().isEmpty()) fill(QStringLiteral("API Key"), key, str_of(_config, "custom_key"));
    }
    return unopenable;
}

// Each check returns early with an error status and leaves the dialog open. The order is provider,
// then model, then the required fields.
void ConfigDialog::_on_save() {
    const QString provider = current_provider();
    if (provider.isEmpty()) return _set_status(QStringLiteral("请选择模型提供商"), Status::Error);
    const QString model = text::strip(_model_combo->currentText());
    if (model.isEmpty()) return _set_status(QStringLiteral("请输入模型名称"), Status::Error);

    std::map<QString, QString> values;
    // Every row, the embeddings row included, through usable(), so protected or blank text counts
    // as empty.
    for (const auto& f : _key_inputs) values[f.key] = usable(f.edit->text());
    // The custom provider needs only the base URL and key; the name and embeddings model may be
    // empty. Ollama needs nothing, and every other provider needs every row.
    if (provider == QLatin1String("custom")) {
        if (values[QStringLiteral("custom_base_url")].isEmpty())
            return _set_status(QStringLiteral("请填写 Base URL"), Status::Error);
        if (values[QStringLiteral("custom_key")].isEmpty())
            return _set_status(QStringLiteral("请填写 API Key"), Status::Error);
    } else if (provider != QLatin1String("ollama")) {
        for (const auto& f : _key_inputs) {
            if (values[f.key].isEmpty())
                return _set_status(QStringLiteral("请填写 ") + f.label, Status::Error);
        }
    }

    // The embeddings model is a setting beside the model name, not a credential.
    json collected = json::object();
    for (const auto& f : _key_inputs)
        if (f.key != QLatin1String(kEmbeddingModelKey))
            collected[f.key.toStdString()] = values[f.key].toStdString();

    // Re-read from the file, so the save starts from its current content rather than the copy
    // taken at construction.
    json cfg = config::load_config();
    json api_keys = cfg.contains("api_keys") ? cfg["api_keys"] : json();
    if (api_keys.is_object()) {
        // Keys of several providers live side by side; only this provider's are replaced.
        const std::string prefix = provider.toStdString() + "_";
        json kept = json::object();
        for (auto it = api_keys.begin(); it != api_keys.end(); ++it)
            if (it.key().rfind(prefix, 0) != 0) kept[it.key()] = it.value();
        for (auto it = collected.begin(); it != collected.end(); ++it) kept[it.key()] = it.value();
        api_keys = std::move(kept);
    } else {
        api_keys = collected;
    }
    if (provider == QLatin1String("custom")) {
        // The custom provider's values are also written at the top level, where _fill_fields and
        // the settings read them; a missing one is stored as "".
        for (const char* k : {"custom_name", "custom_base_url", "custom_key"})
            cfg[k] = collected.value(k, "");
    }
    cfg["configured"] = true;
    cfg["llm_provider"] = provider.toStdString();
    cfg["llm_model"] = model.toStdString();
    cfg["api_keys"] = api_keys;
    // Written only when the provider has an embeddings row; otherwise the stored value stays as it
    // was.
    if (key_field(QLatin1String(kEmbeddingModelKey)))
        cfg[kEmbeddingModelKey] = values[QLatin1String(kEmbeddingModelKey)].toStdString();

    std::string error;
    // On failure nothing is refreshed and the dialog stays open with the error shown.
    if (!config::save_config(cfg, &error)) {
        qCWarning(lcConfigDialog).noquote()
            << QStringLiteral("保存模型配置失败: %1").arg(QString::fromStdString(error));
        return _set_status(QStringLiteral("保存失败：%1").arg(QString::fromStdString(error)), Status::Error);
    }
    config::refresh_env_and_reset(&cfg);
    _set_status(QStringLiteral("配置已保存！"), Status::Success);
    // On the first run no config_saved signal is sent; the dialog is accepted either way.
    if (!_first_run) emit config_saved();
    accept();
}

void ConfigDialog::_on_test() {
    const QString model = text::strip(_model_combo->currentText());
    if (model.isEmpty()) return _set_status(QStringLiteral("请先输入模型名称"), Status::Error);
    std::map<QString, QString> fields;
    // The field values are read here on the dialog's thread. std::thread copies its arguments, so
    // the test works on its own copies and never touches the widgets.
    for (const auto& f : _key_inputs) fields[f.key] = usable(f.edit->text());
    // The button stays disabled until the thread reports; every way out of run_connection_test
    // reports at least once, and each result re-enables the button.
    _test_btn->setEnabled(false);
    _test_btn->setText(QStringLiteral("测试中..."));
    // The model clients live in the agent module, opened here on the first test.
    api::AgentSettings* agent = _agent ? _agent() : nullptr;
    if (!agent) {
        _test_btn->setEnabled(true);
        _test_btn->setText(QStringLiteral("测试连接"));
        return _set_status(QStringLiteral("连接失败：模型组件无法加载"), Status::Error);
    }
    _set_status(QStringLiteral("正在连接模型，请稍候..."), Status::Plain);
    // Detached. The thread shares ownership of the channel, which keeps the channel alive after
    // the dialog is gone.
    std::thread(run_connection_test, agent, current_provider(), model, std::move(fields), _test_channel)
        .detach();
}

void ConfigDialog::_on_test_result(const QString& text, bool error, bool warning, bool success) {
    _test_btn->setEnabled(true);
    _test_btn->setText(QStringLiteral("测试连接"));
    // An empty report only restores the button. Otherwise error beats warning, and warning beats
    // success.
    if (text.isEmpty()) return;
    _set_status(text, error     ? Status::Error
                      : warning ? Status::Warning
                      : success ? Status::Success
                                : Status::Plain);
}

void ConfigDialog::_on_import_env() {
    const QString path = config::get_env_path();
    if (!QFileInfo(path).isFile()) return _set_status(QStringLiteral("未找到 .env 文件"), Status::Warning);
    // Loads the file's variables, then reads them through env::value.
    env::load_dotenv(path, true);

    const int index = _provider_combo->findData(QString::fromStdString(env::value("LLM_PROVIDER", "zhipu")));
    // A new index fires _on_provider_changed, which rebuilds the rows and refills them from the
    // stored config before the env values are applied. The same index fires nothing, and the rows
    // keep what was typed.
    if (index >= 0) _provider_combo->setCurrentIndex(index);
    const QString model = QString::fromStdString(env::value("LLM_MODEL"));
    if (!model.isEmpty()) _model_combo->setEditText(model);

    const std::string provider = current_provider().toStdString();
    const char* provider_var = nullptr;
    // The last matching row wins. With none, the provider and model are still applied but no field
    // is filled.
    for (const auto& row : config::PROVIDER_ENV_MAP())
        if (provider == row.provider) provider_var = row.variable;
    if (!provider_var) return;
    for (const auto& f : _key_inputs) {
        // The xunfei APPID and secret rows have variables of their own; every other row reads the
        // provider's variable from the table.
        const char* var = f.key == QLatin1String("xunfei_appid")    ? "XUNFEI_APPID"
                          : f.key == QLatin1String("xunfei_secret") ? "XUNFEI_API_SECRET"
                                                                    : provider_var;
        const QString value = QString::fromStdString(env::value(var));
        // An unset or empty variable leaves the field as it was.
        if (!value.isEmpty()) f.edit->setText(value);
    }
}

namespace {

QString cut_with_ellipsis(const QString& s, int n) {
    // Counts code points: 130 of them become the first 120 plus "...", while exactly 120 stay
    // whole.
    return text::code_point_count(s) > n ? text::left(s, n) + QStringLiteral("...") : s;
}

// Runs on the test thread and reaches the dialog only through the channel. A field with no row
// reads as "".
void run_connection_test(api::AgentSettings* agent, const QString& provider, const QString& model,
                         const std::map<QString, QString>& fields,
                         const std::shared_ptr<ConfigDialog::TestChannel>& channel) {
    auto field = [&](const char* key) {
        const auto it = fields.find(QLatin1String(key));
        return it == fields.end() ? std::string() : it->second.toStdString();
    };
    try {
        api::ModelProbe probe;
        probe.model = model.toStdString();
        probe.provider_name = provider.toStdString();
        bool missing_key = false;
        if (provider == QLatin1String("ollama")) {
            probe.provider = "ollama";
        } else if (provider == QLatin1String("xunfei")) {
            // The probe sends "key:secret"; the APPID row is not part of it.
            probe.api_key = field("xunfei_key") + ":" + field("xunfei_secret");
            // The composed key always holds the colon; either half missing makes it unusable.
            missing_key = field("xunfei_key").empty() || field("xunfei_secret").empty();
        } else if (provider == QLatin1String("custom")) {
            probe.provider = "openai";
            probe.api_key = field("custom_key");
            std::string base = field("custom_base_url");
            while (!base.empty() && base.back() == '/') base.pop_back();
            if (base.empty()) {
                // These early returns skip the final report after the try, so they send the error
                // and the closing empty report themselves.
                channel->report(QStringLiteral("请先填写 Base URL"), true);
                channel->report(QString());
                return;
            }
            probe.base_url = base;
        } else {
            // Every other provider reads its "<provider>_key" row.
            probe.api_key = field((provider.toStdString() + "_key").c_str());
            missing_key = probe.api_key.empty();
        }
        if (missing_key) {
            channel->report(QStringLiteral("请先填写 API Key"), true);
            channel->report(QString());
            return;
        }
        const QString reply = QString::fromStdString(
            agent->probe_model(probe, kProbeMessage.toStdString(), kProbeTemperature, &channel->cancel));
        if (!reply.isEmpty()) {
            QString line = reply;
            // Line feeds become spaces so the reply fits one status line; it is cut to kReplyCut
            // with no ellipsis.
            line.replace(QLatin1Char('\n'), QLatin1Char(' '));
            channel->report(QStringLiteral("连接成功！模型回复：") + text::left(line, kReplyCut), false,
                            false, true);
        } else {
            channel->report(QStringLiteral("连接成功但返回为空，请检查模型名称"), false, true);
        }
    } catch (const std::exception& e) {
        // Made valid UTF-8 before conversion; the log gets the whole text, the status only the
        // first kErrorCut code points.
        const QString why = QString::fromStdString(text::sanitize_utf8(e.what()));
        qCWarning(lcConfigDialog).noquote() << QStringLiteral("连接测试失败: %1").arg(why);
        channel->report(QStringLiteral("连接失败：") + cut_with_ellipsis(why, kErrorCut), true);
    }
    // Closes every path that reaches the end of the try or the catch.
    channel->report(QString());
}

}  // namespace

}  // namespace lumora::ui
