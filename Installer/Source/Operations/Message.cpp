/*
 * Turns the message attributes of three script operations into stored statuses. The registered
 * factory creates the object, the shared attribute table calls its SetMessage, and that passes the
 * class's level and action to Store. Validate later returns what Store kept.
 */
#include "Operations/Message.h"

#include "Engine/OperationFactories.h"

namespace
{
/// Hands the new operation to the parser first: it is kept even when an
/// attribute is refused, so the parser can report where.
template <class T> InstallerStatus CreateMessage(FileOperation*& out, const char* const* attributes)
{
    T* operation = new T();
    out = operation;
    return Message::Attributes().Parse(*operation, attributes);
}
} // namespace

const AttributeParser<Message>& Message::Attributes()
{
    // One table serves all three classes: SetMessage is virtual, so the call through the member
    // pointer reaches the override of the actual object.
    static const AttributeParser<Message> s_table{{"message", &Message::SetMessage}};
    return s_table;
}

InstallerStatus Message::Store(int level, const InstallerStatus::Action& action, const char* value)
{
    m_status.level = level;
    m_status.message = ExpandedAttribute(value);
    // A second message replaces level and text but leaves an action that is already set.
    if (m_status.action.kind == InstallerStatus::k_actionNone)
        m_status.action = action;
    // This result tells whether the attribute was accepted, so even a flunk message does not count
    // as an error while the script is being read.
    return InstallerStatus();
}

InstallerStatus Flunk::SetMessage(const char* value)
{
    return Store(InstallerStatus::k_error, InstallerStatus::DefaultErrorAction(), value);
}

InstallerStatus Flunk::Create(FileOperation*& out, const char* const* attributes)
{
    return CreateMessage<Flunk>(out, attributes);
}

InstallerStatus Warn::SetMessage(const char* value)
{
    return Store(InstallerStatus::k_warning, InstallerStatus::NoAction(), value);
}

InstallerStatus Warn::Create(FileOperation*& out, const char* const* attributes)
{
    return CreateMessage<Warn>(out, attributes);
}

InstallerStatus Installer::Log::SetMessage(const char* value)
{
    return Store(InstallerStatus::k_message, InstallerStatus::NoAction(), value);
}

InstallerStatus Installer::Log::Create(FileOperation*& out, const char* const* attributes)
{
    return CreateMessage<Installer::Log>(out, attributes);
}

void RegisterMessageOperations()
{
    RegisterOperationFactory(OperationClass::Flunk, Flunk::Create);
    RegisterOperationFactory(OperationClass::Warn, Warn::Create);
    RegisterOperationFactory(OperationClass::Log, Installer::Log::Create);
}
