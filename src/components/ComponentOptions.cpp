#include "components/ComponentOptions.h"

#include <QJsonValue>

#include <algorithm>
#include <cmath>

namespace lpcserver {

namespace {

// A whole number from minimum up to the int range; an absent key keeps
// *value.
bool ReadCount(const QJsonObject& object, const char* key, int minimum, int* value, QString* error)
{
    const QJsonValue item = object.value(QLatin1String(key));
    if (item.isUndefined()) {
        return true;
    }
    const double number = item.toDouble(-1);
    if (!item.isDouble() || number != std::floor(number) || number < minimum ||
        number > 2147483647.0) {
        *error = QStringLiteral("\"restart\": \"%1\" must be a whole number of at least %2")
                     .arg(QLatin1String(key))
                     .arg(minimum);
        return false;
    }
    *value = static_cast<int>(number);
    return true;
}

bool ReadRestart(const QJsonValue& item, RestartPolicy* policy, QString* error)
{
    if (!item.isObject()) {
        *error = QStringLiteral("\"restart\" must be an object");
        return false;
    }
    const QJsonObject object = item.toObject();
    const QJsonValue kind = object.value(QStringLiteral("policy"));
    if (kind.isUndefined() || kind == QLatin1String("never")) {
        policy->kind = RestartPolicy::kNever;
    } else if (kind == QLatin1String("on-failure")) {
        policy->kind = RestartPolicy::kOnFailure;
    } else if (kind == QLatin1String("always")) {
        policy->kind = RestartPolicy::kAlways;
    } else {
        *error = QStringLiteral("\"restart\": \"policy\" must be \"never\", \"on-failure\" or "
                                "\"always\"");
        return false;
    }
    if (!ReadCount(object, "maxRestarts", 0, &policy->max_restarts, error) ||
        !ReadCount(object, "withinSeconds", 1, &policy->within_seconds, error) ||
        !ReadCount(object, "delayMs", 0, &policy->delay_ms, error) ||
        !ReadCount(object, "maxDelayMs", 0, &policy->max_delay_ms, error)) {
        return false;
    }
    policy->max_delay_ms = std::max(policy->max_delay_ms, policy->delay_ms);
    return true;
}

}  // namespace

int RestartPolicy::DelayBefore(int attempt) const
{
    qint64 delay = delay_ms;
    int doublings = attempt - 1;
    if (delay == 0 && attempt > 1) {
        // No delay asked: only the first restart comes at once. Doubled from
        // 1 ms, a crash loop still backs off, as 0 doubled never would.
        delay = 1;
        doublings = attempt - 2;
    }
    for (int i = 0; i < doublings && delay < max_delay_ms; ++i) {
        delay *= 2;
    }
    return static_cast<int>(std::min<qint64>(delay, max_delay_ms));
}

QProcessEnvironment ComponentOptions::Environment() const
{
    QProcessEnvironment result = QProcessEnvironment::systemEnvironment();
    for (const auto& [name, value] : environment) {
        if (value) {
            result.insert(name, *value);
        } else {
            result.remove(name);
        }
    }
    return result;
}

bool ReadComponentOptions(const QJsonObject& entry, ComponentOptions* options, QString* error)
{
    const QJsonValue environment = entry.value(QStringLiteral("environment"));
    if (!environment.isUndefined()) {
        if (!environment.isObject()) {
            *error = QStringLiteral("\"environment\" must be an object");
            return false;
        }
        const QJsonObject variables = environment.toObject();
        for (auto it = variables.constBegin(); it != variables.constEnd(); ++it) {
            // A name with '=' or NUL would set another variable than the one named.
            if (it.key().isEmpty() || it.key().contains(QLatin1Char('=')) ||
                it.key().contains(QChar(0))) {
                *error =
                    QStringLiteral("\"environment\": \"%1\" is not a variable name").arg(it.key());
                return false;
            }
            if (it.value().isNull()) {
                options->environment.append({it.key(), std::nullopt});
            } else if (it.value().isString() && !it.value().toString().contains(QChar(0))) {
                options->environment.append({it.key(), it.value().toString()});
            } else {
                *error = QStringLiteral("\"environment\": \"%1\" must be a string or null")
                             .arg(it.key());
                return false;
            }
        }
    }
    const QJsonValue folder = entry.value(QStringLiteral("workingDirectory"));
    if (!folder.isUndefined()) {
        if (!folder.isString()) {
            *error = QStringLiteral("\"workingDirectory\" must be a string");
            return false;
        }
        options->working_directory = folder.toString();
    }
    const QJsonValue wait_for = entry.value(QStringLiteral("waitFor"));
    if (!wait_for.isUndefined()) {
        if (wait_for != QLatin1String("ready") && wait_for != QLatin1String("connected")) {
            *error = QStringLiteral("\"waitFor\" must be \"connected\" or \"ready\"");
            return false;
        }
        options->wait_for_ready = wait_for == QLatin1String("ready");
    }
    const QJsonValue restart = entry.value(QStringLiteral("restart"));
    return restart.isUndefined() || ReadRestart(restart, &options->restart, error);
}

}  // namespace lpcserver
