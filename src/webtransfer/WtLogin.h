// The login dialog of the transfer component: user name and password,
// asked modally when an HTTP server wants credentials.
#pragma once

#include <string>

#include "rtl/Forms.h"

namespace webtransfer {

class TWtLoginForm : public rtl::TForm {
public:
    explicit TWtLoginForm(rtl::TComponent* owner);

    rtl::TImage* Image1;    // banner
    rtl::TLabel* Label1;    // "&User name: "
    rtl::TLabel* Label2;    // "&Password:"
    rtl::TEdit* Edit1;      // user name
    rtl::TEdit* Edit2;      // password
    rtl::TButton* Button1;  // OK (default)
    rtl::TButton* Button2;  // Cancel
};

// Shows the login form modally with the given caption. OK: user and password
// take the entered texts and the answer is true. Cancel or the close box:
// both are left as they were and the answer is false. The edits start empty.
bool LoginPrompt(const std::string& caption, std::string& user, std::string& password);

}  // namespace webtransfer
