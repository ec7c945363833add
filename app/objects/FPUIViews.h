// The object action views: the state of one action on one item of a drive
// (FPState), its root view (DContentView) and the views it shows for an
// object's URL, Glacier restore, encryption, storage class and access
// control list, with the choosers they are made of (the KMS key combo box,
// the URL lifetime pop-up). The File Provider UI program shows them in its
// windows; the application uses the key combo box in its encryption pane.
//
// Every request names the item by FPState::identifierName (its path inside
// the drive, "/bucket/key") and the drive by FPState::domain, read when the
// request is sent. Nothing is sent while either is empty; a view loads again
// whenever either changes. Only the newest answer of a view counts: an
// answer to an earlier request, or one after its deadline, is dropped.
// Loads wait kLoadDeadline, changes kApplyDeadline; then the view says the
// drive did not answer. Every outcome and failure is shown in the view's
// status line, and a successful change loads the object again.
//
// Main queue only: answers that the messaging client delivers elsewhere are
// handed to the main queue before they touch any state.
//
// This folder, app/objects/, holds the object action views (FPUIViews.cpp),
// their state and answer readers (FPUIState.cpp) and their choosers
// (FPUIControls.cpp). It calls the bucket model and the bucket panes'
// helpers (group headline, grant rows); the UI extension shows it, and the
// application's encryption pane takes its key combo box.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/buckets/S3Types.h"
#include "platform/ui/view.h"

namespace orbisk::app {

inline constexpr std::chrono::seconds kLoadDeadline{30};
inline constexpr std::chrono::minutes kApplyDeadline{10};

// The platform context of one presented action: completing it ends the
// action (the program closes the action's window).
class ActionContext {
public:
    explicit ActionContext(std::function<void()> complete) : complete_(std::move(complete)) {}
    void completeRequest() const {
        if (complete_) complete_();
    }

private:
    std::function<void()> complete_;
};

// The observable state of one object action.
class FPState : public ui::ObservableObject {
public:
    FPState(ModalMode modalMode, std::string domain);
    FPState(ModalMode modalMode, std::string identifier, std::string domain);

    ui::Published<ModalMode> mode;
    ui::Published<std::string> aclText{*this};
    ui::Published<std::string> identifierName{*this};
    std::shared_ptr<ActionContext> extensionContext;  // not published: writing it redraws nothing
    ui::Published<bool> modalActive{*this, false};
    ui::Published<bool> loading{*this, false};
    ui::Published<StorageClassType> storageClassType{*this, StorageClassType::standard};
    ui::Published<EncryptionType> encryptionEnabled{*this, EncryptionType::loading};
    ui::Published<GlacierRestoreType> glacierRestoreTier{*this, GlacierRestoreType::standard};
    ui::Published<std::string> urlExpiration{*this, "0"};
    ui::Published<std::string> encryptionKeyID{*this};
    ui::Published<VersioningType> versioningEnabled{*this, VersioningType::loading};
    ui::Published<bool> loggingEnabled{*this, false};
    ui::Published<LoggingStatus> loggingStatus{*this};
    ui::Published<std::string> objectURL{*this};
    ui::Published<std::string> bucketPolicy{*this, "Loading..."};
    ui::Published<std::string> domain;
    ui::Published<S3User> owner{*this};
    ui::Published<std::vector<S3Grant>> ACL{*this};
    // Set once a view put text on the clipboard: the program keeps serving
    // the clipboard after the window closes. Not published.
    bool copiedToClipboard = false;
};

// ---- replies -------------------------------------------------------------

// A signed URL with the value of its signature parameter replaced by
// "REDACTED", in any text (printed replies carry it; it is a bearer
// credential). Other text unchanged.
std::string redactSignatures(const std::string& text);

// The KMS key id of an "x-amz-server-side-encryption-aws-kms-key-id" value:
// the piece after the first "/" up to the next (the id in a key ARN); a
// value without "/" whole.
std::string keyIdOf(const std::string& value);

// One grant as it goes over the wire: who (by type) and which permission.
struct ACLGrantee {
    std::string type;  // "CanonicalUser", "Group" or "AmazonCustomerByEmail"
    std::string value; // the ID, the URI or the e-mail address
    bool operator==(const ACLGrantee&) const = default;
};

// An access control document as the permissions view reads it.
struct ParsedACL {
    S3User owner;
    std::vector<S3Grant> grants;  // a user's ID: the canonical ID, group URI or e-mail address
};
inline constexpr std::size_t kMaxACLDocument = 1 << 20;
// Reads an "AccessControlPolicy" document: every grant kept (a user without
// a display name shown by ID, an unknown group by its URI, an e-mail grantee
// by the address), then a "NONE" row for All Users and Authenticated Users
// when the document grants them nothing. None for a document without an
// owner ID, one larger than kMaxACLDocument, or one with a DTD.
std::optional<ParsedACL> parseACL(const std::string& xml);
// The grantee a row's user stands for: a URI ("http://", "https://") is a
// group, an address with "@" an e-mail grantee, anything else a canonical ID.
ACLGrantee granteeOf(const S3User& user);
// The grants the rows stand for, as sent: no "NONE" rows; "WRITE" also
// grants "READ" and "WRITE_ACP" also "READ_ACP" (the pop-ups show them as
// "Read & Write" and "Read & Write ACLs"); each (grantee, permission) once.
nlohmann::json grantsToSend(const std::vector<S3Grant>& rows);

// ---- controls ------------------------------------------------------------

// The KMS key list behind a key combo box: filled by fetchKeys with the key
// aliases that point at a key; a choice writes the alias's target key id
// into the attached FPState. Held by a shared_ptr.
class JComboBox : public ui::ObservableObject, public std::enable_shared_from_this<JComboBox> {
public:
    std::weak_ptr<FPState> fps;
    std::vector<nlohmann::json> states;

    // Asks the drive's engine for the aliases (10 ms later, on the main queue).
    void fetchKeys(const std::string& identifier, const std::string& domain);
    // Reads a listKMS answer; anything without an "Aliases" array leaves the list.
    void takeReply(const std::string& text);
    std::size_t numberOfItems() const { return states.size(); }
    std::string objectValueForItemAt(std::size_t index) const;
    int indexOfItemWithStringValue(const std::string& text) const;
    void selectionDidChange(int index);
};

// The key combo box: editable; lists the aliases of its JComboBox (none
// without one); accessible name "Key".
struct ComboBox {
    std::shared_ptr<JComboBox> button;
    ui::Node body(ui::Context& cx) const;
};

// The URL lifetime pop-up: Public URL, signed for 1 hour, 8 hours, 1 day,
// 1 week (tags 0, 3600, 28800, 86400, 604800); "30 days" is listed and
// cannot be chosen (a signed URL lives at most 7 days). A choice writes the
// tag into FPState::urlExpiration.
struct SignatureComboBox {
    ui::Node body(ui::Context& cx) const;
};
// Titles only; a choice writes nothing.
struct SignatureComboBox2 {
    ui::Node body(ui::Context& cx) const;
};
// What the lifetime pop-up says about the 30 days row.
inline constexpr const char* kThirtyDaysTitle =
    "Signed URL - 30 days (not available: a signed URL is valid for at most 7 days)";

// ---- views ---------------------------------------------------------------

struct ObjectURLContentView {
    ui::Node body(ui::Context& cx) const;
};
// The restore of an archived object: reads the object's storage class from
// the store when shown, and offers "Initiate Restore" only while the class
// is GLACIER or GLACIER_DEEP_ARCHIVE (or could not be read: the store judges).
struct ObjectGlacierRestoreContentView {
    ui::Node body(ui::Context& cx) const;
};
struct ObjectEncryptionContentView {
    ui::Node body(ui::Context& cx) const;
};
struct ObjectStorageClassContentView {
    ui::Node body(ui::Context& cx) const;
};
struct ObjectACLContentView {
    ui::Node body(ui::Context& cx) const;
};

// The root view of an action: the view of FPState::mode (the text "none" for
// a mode without an object view, the bucket modes included) and "Close",
// which completes the action's context.
struct DContentView {
    ui::Node body(ui::Context& cx) const;
};

} // namespace orbisk::app
