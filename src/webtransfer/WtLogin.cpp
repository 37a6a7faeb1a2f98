#include "webtransfer/WtLogin.h"

#include <memory>

namespace webtransfer {

namespace {

// The banner: a horizontal blue gradient with a light title, drawn in code.
HBITMAP MakeBanner(int width, int height)
{
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HDC screen = GetDC(nullptr);
    HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    ReleaseDC(nullptr, screen);
    if (bitmap == nullptr)
        return nullptr;
    auto* pixels = static_cast<DWORD*>(bits);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const DWORD blue = 0x80 + 0x7F * static_cast<DWORD>(width - x) / static_cast<DWORD>(width);
            const DWORD green = 0x30 + 0x50 * static_cast<DWORD>(width - x) / static_cast<DWORD>(width);
            pixels[y * width + x] = (green << 8) | blue | (0x20u << 16);
        }
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ oldBitmap = SelectObject(dc, bitmap);
    HFONT font = CreateFontA(-20, 0, 0, 0, FW_BOLD, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                             CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_SWISS, "Arial");
    HGDIOBJ oldFont = SelectObject(dc, font);
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, RGB(0xFF, 0xFF, 0xFF));
    RECT rect{16, 0, width, height};
    DrawTextA(dc, "Login", -1, &rect, DT_SINGLELINE | DT_VCENTER | DT_LEFT);
    SelectObject(dc, oldFont);
    DeleteObject(font);
    SelectObject(dc, oldBitmap);
    DeleteDC(dc);
    return bitmap;
}

}  // namespace

TWtLoginForm::TWtLoginForm(rtl::TComponent* owner) : rtl::TForm(owner)
{
    SetBorderStyle(rtl::TFormBorderStyle::bsDialog);
    SetBorderIcons(rtl::biSystemMenu);
    SetPosition(rtl::TPosition::poScreenCenter);
    SetBounds(0, 0, 328, 223);
    SetFont("MS Sans Serif", -11);

    Image1 = new rtl::TImage(*this);
    Image1->SetBounds(0, 0, 320, 60);
    Image1->SetAutoSize(true);
    Image1->SetBitmap(MakeBanner(320, 60));

    Label1 = new rtl::TLabel(*this);
    Label1->SetBounds(16, 80, 0, 0);
    Label1->SetCaption("&User name: ");
    Edit1 = new rtl::TEdit(*this);
    Edit1->SetBounds(104, 80, 193, 21);

    Label2 = new rtl::TLabel(*this);
    Label2->SetBounds(16, 112, 0, 0);
    Label2->SetCaption("&Password:");
    Edit2 = new rtl::TEdit(*this);
    Edit2->SetBounds(104, 112, 193, 21);
    Edit2->SetPasswordChar('*');

    Button1 = new rtl::TButton(*this);
    Button1->SetBounds(144, 152, 75, 25);
    Button1->SetCaption("OK");
    Button1->SetDefault(true);
    Button1->SetModalResult(rtl::mrOk);

    Button2 = new rtl::TButton(*this);
    Button2->SetBounds(224, 152, 75, 25);
    Button2->SetCaption("Cancel");
    Button2->SetCancel(true);
    Button2->SetModalResult(rtl::mrCancel);
}

bool LoginPrompt(const std::string& caption, std::string& user, std::string& password)
{
    auto form = std::make_unique<TWtLoginForm>(nullptr);
    form->SetCaption(caption);
    if (form->ShowModal() != rtl::mrOk)
        return false;
    user = form->Edit1->Text();
    password = form->Edit2->Text();
    return true;
}

}  // namespace webtransfer
