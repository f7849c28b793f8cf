// The numerical operations against the reference platform's printed results
// (tests/fixtures/calculate/reference.json, made by gen_reference.py with SciPy/NumPy).
#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>
#include <cmath>
#include <complex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "utilities/calculate_util.h"

using lumora::utilities::advanced_calculate;

namespace {

// Matches an optional minus followed by digits with an optional fraction and a lower-case
// exponent, or a leading-dot decimal, or inf, or nan. It is built once and shared.
const QRegularExpression& number_re() {
    static const QRegularExpression re(QStringLiteral("-?(?:\\d+\\.?\\d*(?:e[+-]?\\d+)?|\\.\\d+|inf|nan)"),
                                       QRegularExpression::UseUnicodePropertiesOption);
    return re;
}

// The text with every number replaced by '#', and the numbers in order.
QString skeleton(const QString& text, std::vector<double>& numbers) {
    // For example "x: 1.5, y=-2e3" becomes "x: #, y=#" with numbers {1.5, -2000}. Digits inside
    // labels such as "λ1" also become "#", which works because both texts get the same treatment.
    QString out;
    int last = 0;
    auto it = number_re().globalMatch(text);
    while (it.hasNext()) {
        const auto m = it.next();
        out += text.mid(last, m.capturedStart() - last) + "#";
        const QString t = m.captured();
        numbers.push_back(t.endsWith("inf") ? (t.startsWith('-') ? -INFINITY : INFINITY)
                          : t == "nan"      ? NAN
                                            : t.toDouble());
        last = m.capturedEnd();
    }
    return out + text.mid(last);
}

bool close(double a, double b, double tol) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    if (a == b) return true;
    return std::fabs(a - b) <= tol * std::max(std::fabs(a), std::fabs(b));
}

// Drops surrounding parentheses. Text without a trailing 'j' is real. Otherwise the last '+' or
// '-' that does not follow an 'e' splits real from imaginary. For example "(1-0.5j)" becomes
// "1-0.5", which splits at index 1 into {1, -0.5}, while "2j" and "-1j" find no split and are pure
// imaginary.
std::complex<double> parse_complex(std::string t) {
    if (!t.empty() && t.front() == '(') t = t.substr(1, t.size() - 2);
    if (t.empty() || t.back() != 'j') return {std::stod(t), 0};
    t.pop_back();
    for (size_t i = t.size() - 1; i > 0; --i)
        if ((t[i] == '+' || t[i] == '-') && t[i - 1] != 'e')
            return {std::stod(t.substr(0, i)), std::stod(t.substr(i))};
    return {0, std::stod(t)};
}

// Collects the value from every line of the form "  λN = …", using multiline mode, in the order
// printed.
std::vector<std::complex<double>> eigenvalues(const std::string& text) {
    std::vector<std::complex<double>> out;
    static const QRegularExpression re(
        QStringLiteral("^  λ\\d+ = (.+)$"),
        QRegularExpression::MultilineOption | QRegularExpression::UseUnicodePropertiesOption);
    auto it = re.globalMatch(QString::fromStdString(text));
    while (it.hasNext()) out.push_back(parse_complex(it.next().captured(1).toStdString()));
    return out;
}

// Each case names an operation, its parameters, the expected text and a compare mode: "exact",
// "eigenvalues" or "rel:<tolerance>".
TEST(CalculateReference, MatchesTheReferencePlatform) {
    QFile f(QStringLiteral(LUMORA_SOURCE_DIR "/tests/fixtures/calculate/reference.json"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const auto table = nlohmann::json::parse(f.readAll().toStdString());
    // A lower bound on the case count makes a truncated fixture fail.
    ASSERT_GE(table["cases"].size(), 60u);
    for (const auto& c : table["cases"]) {
        const std::string op = c["operation"], params = c["params"], expected = c["expected"],
                          how = c["compare"];
        const std::string ours = advanced_calculate(op, params);
        SCOPED_TRACE(op + " " + params + "\nexpected:\n" + expected + "\nours:\n" + ours);
        if (how == "exact") {
            EXPECT_EQ(ours, expected);
        } else if (how == "eigenvalues") {
            auto want = eigenvalues(expected), got = eigenvalues(ours);
            ASSERT_EQ(got.size(), want.size());
            for (const auto& w : want) {
                auto hit = std::find_if(got.begin(), got.end(), [&](const std::complex<double>& g) {
                    // Each expected value must match one computed value within 1e-12 relative,
                    // with a floor of 1 on the magnitude, in any order.
                    return std::abs(g - w) <= 1e-12 * std::max(1.0, std::abs(w));
                });
                ASSERT_NE(hit, got.end()) << "eigenvalue " << w.real() << "+" << w.imag() << "j";
                // The matched value is erased, so a repeated eigenvalue needs as many matches as
                // it has repeats.
                got.erase(hit);
            }
            // Equal line counts make the eigenvector block the same shape, even though its numbers
            // are not compared.
            EXPECT_EQ(std::count(ours.begin(), ours.end(), '\n'),
                      std::count(expected.begin(), expected.end(), '\n'));
        } else {
            // Any mode other than the two above must start with "rel:".
            ASSERT_EQ(how.rfind("rel:", 0), 0u);
            const double tol = std::stod(how.substr(4));
            std::vector<double> a, b;
            // Equal skeletons mean every character outside the numbers matches exactly, and then
            // each pair of numbers must agree within the tolerance.
            EXPECT_EQ(skeleton(QString::fromStdString(ours), a),
                      skeleton(QString::fromStdString(expected), b));
            ASSERT_EQ(a.size(), b.size());
            for (size_t i = 0; i < a.size(); ++i)
                EXPECT_TRUE(close(a[i], b[i], tol)) << a[i] << " vs " << b[i];
        }
    }
}

}  // namespace
