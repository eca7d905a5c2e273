// The result codes, site numbers and messages of every failure the system
// reports, kept as data: an operation reports a row with ReportFailure(row).
// The same code means different things in different operations; the site
// number tells the places apart. Messages are GBK (code page 936) byte
// strings; the UTF-8 text beside each row is what code page 936 reads.
//
// Rows are named <operation or step>_<site> inside the namespace of the class
// that reports them: errors::certificate (source "MirtZenq.Certificate.1"),
// errors::certificates ("MirtZenq.Certificates.1") and errors::control
// ("MirtZenq.MirtZenqExt.1"). Steps shared by several operations:
//   certificate::DeleteStep        deletion of Remove and RemoveEx
//   certificate::Sm2KeyExportStep  SM2 key export of ExportPKCS12
//   certificate::DecryptStep       decryption of the certificate's DecryptMessage and DecryptFileEx
//   control::SignerStep            signers of GetCertsFromSignFile and GetCertsFromSignStr
//   control::VerifyStep            verification of VerifySignature, VerifySignFromFile, VerifySignatureEx
//   control::DecryptStep           decryption of the control's DecryptMessage and DecryptFileEx
//   control::ContentStep           content of GetContentFromSignFile, GetContentFromSignStr, GetContentFromSignEx
//   control::Pkcs12ReadStep        PKCS#12 reading of ImportPKCS12
//   control::Sm2KeyPairImportStep  SM2 key-pair import of ImportPKCS12
//   certificate::KeyLog, control::KeyLog  the key-use log of every method that uses a key
#pragma once

#include <span>

#include "control/error_report.h"
#include "platform/types.h"

struct ErrorRow {
  ErrorSource source;
  HRESULT code;
  int site;
  const char* message;    // GBK
  const char* operation;  // the operation or step that reports it
};

// The plain value 5 that two refusals return (the platform's access-denied
// error number, not a failure code): see ReportAccessDenied. ImportPKCS12
// returns it without any record when the user's personal store cannot be opened.
inline constexpr HRESULT kAccessDeniedResult = 5;

namespace errors {

namespace certificate {
// 生成证书上下文失败
inline constexpr ErrorRow CreateFromStream_0698{ErrorSource::certificate, hresult(0x80082001), 698, "\xc9\xfa\xb3\xc9\xd6\xa4\xca\xe9\xc9\xcf\xcf\xc2\xce\xc4\xca\xa7\xb0\xdc", "CreateFromStream"};
// 证书上下文无效
inline constexpr ErrorRow GetEncodedCert_0714{ErrorSource::certificate, hresult(0x80082001), 714, "\xd6\xa4\xca\xe9\xc9\xcf\xcf\xc2\xce\xc4\xce\xde\xd0\xa7", "GetEncodedCert"};
// 证书上下文无效
inline constexpr ErrorRow Verify_0754{ErrorSource::certificate, hresult(0x80082001), 754, "\xd6\xa4\xca\xe9\xc9\xcf\xcf\xc2\xce\xc4\xce\xde\xd0\xa7", "Verify"};
// 验证有效性失败
inline constexpr ErrorRow Verify_0787{ErrorSource::certificate, hresult(0x80082002), 787, "\xd1\xe9\xd6\xa4\xd3\xd0\xd0\xa7\xd0\xd4\xca\xa7\xb0\xdc", "Verify"};
// 证书上下文无效
inline constexpr ErrorRow View_0797{ErrorSource::certificate, hresult(0x80082001), 797, "\xd6\xa4\xca\xe9\xc9\xcf\xcf\xc2\xce\xc4\xce\xde\xd0\xa7", "View"};
// 加载运行库失败
inline constexpr ErrorRow View_0816{ErrorSource::certificate, hresult(0x80082002), 816, "\xbc\xd3\xd4\xd8\xd4\xcb\xd0\xd0\xbf\xe2\xca\xa7\xb0\xdc", "View"};
// 加载运行库失败
inline constexpr ErrorRow View_0823{ErrorSource::certificate, hresult(0x80082003), 823, "\xbc\xd3\xd4\xd8\xd4\xcb\xd0\xd0\xbf\xe2\xca\xa7\xb0\xdc", "View"};
// 证书上下文无效
inline constexpr ErrorRow Remove_0878{ErrorSource::certificate, hresult(0x80082001), 878, "\xd6\xa4\xca\xe9\xc9\xcf\xcf\xc2\xce\xc4\xce\xde\xd0\xa7", "Remove"};
// 用户取消
inline constexpr ErrorRow Remove_0898{ErrorSource::certificate, hresult(0x80082002), 898, "\xd3\xc3\xbb\xa7\xc8\xa1\xcf\xfb", "Remove"};
// OS return Err
inline constexpr ErrorRow Remove_0903{ErrorSource::certificate, hresult(0x80082003), 903, "OS return Err", "Remove"};
// 证书上下文无效
inline constexpr ErrorRow RemoveEx_0924{ErrorSource::certificate, hresult(0x80082001), 924, "\xd6\xa4\xca\xe9\xc9\xcf\xcf\xc2\xce\xc4\xce\xde\xd0\xa7", "RemoveEx"};
// 用户取消
inline constexpr ErrorRow RemoveEx_0946{ErrorSource::certificate, hresult(0x80082002), 946, "\xd3\xc3\xbb\xa7\xc8\xa1\xcf\xfb", "RemoveEx"};
// OS return Err
inline constexpr ErrorRow RemoveEx_0951{ErrorSource::certificate, hresult(0x80082003), 951, "OS return Err", "RemoveEx"};
// 删除证书失败，打开证书存储失败
inline constexpr ErrorRow DeleteStep_0842{ErrorSource::certificate, hresult(0x80082005), 842, "\xc9\xbe\xb3\xfd\xd6\xa4\xca\xe9\xca\xa7\xb0\xdc\xa3\xac\xb4\xf2\xbf\xaa\xd6\xa4\xca\xe9\xb4\xe6\xb4\xa2\xca\xa7\xb0\xdc", "DeleteStep"};
// 删除证书失败
inline constexpr ErrorRow DeleteStep_0867{ErrorSource::certificate, hresult(0x80082007), 867, "\xc9\xbe\xb3\xfd\xd6\xa4\xca\xe9\xca\xa7\xb0\xdc", "DeleteStep"};
// 删除证书失败，没有找到证书
inline constexpr ErrorRow DeleteStep_0872{ErrorSource::certificate, hresult(0x80082008), 872, "\xc9\xbe\xb3\xfd\xd6\xa4\xca\xe9\xca\xa7\xb0\xdc\xa3\xac\xc3\xbb\xd3\xd0\xd5\xd2\xb5\xbd\xd6\xa4\xca\xe9", "DeleteStep"};
// 证书上下文无效
inline constexpr ErrorRow ExportPKCS12_1177{ErrorSource::certificate, hresult(0x80082001), 1177, "\xd6\xa4\xca\xe9\xc9\xcf\xcf\xc2\xce\xc4\xce\xde\xd0\xa7", "ExportPKCS12"};
// 用户取消
inline constexpr ErrorRow ExportPKCS12_1208{ErrorSource::certificate, hresult(0x80082002), 1208, "\xd3\xc3\xbb\xa7\xc8\xa1\xcf\xfb", "ExportPKCS12"};
// OS ERROR
inline constexpr ErrorRow ExportPKCS12_1211{ErrorSource::certificate, hresult(0x80082003), 1211, "OS ERROR", "ExportPKCS12"};
// 用户取消
inline constexpr ErrorRow ExportPKCS12_1219{ErrorSource::certificate, hresult(0x80082004), 1219, "\xd3\xc3\xbb\xa7\xc8\xa1\xcf\xfb", "ExportPKCS12"};
// OS ERROR
inline constexpr ErrorRow ExportPKCS12_1222{ErrorSource::certificate, hresult(0x80082005), 1222, "OS ERROR", "ExportPKCS12"};
// 用户取消
inline constexpr ErrorRow ExportPKCS12_1236{ErrorSource::certificate, hresult(0x80082006), 1236, "\xd3\xc3\xbb\xa7\xc8\xa1\xcf\xfb", "ExportPKCS12"};
// OS ERROR
inline constexpr ErrorRow ExportPKCS12_1241{ErrorSource::certificate, hresult(0x80082007), 1241, "OS ERROR", "ExportPKCS12"};
// 导出证书失败
inline constexpr ErrorRow ExportPKCS12_1269{ErrorSource::certificate, hresult(0x80082008), 1269, "\xb5\xbc\xb3\xf6\xd6\xa4\xca\xe9\xca\xa7\xb0\xdc", "ExportPKCS12"};
// 写入文件失败
inline constexpr ErrorRow ExportPKCS12_1278{ErrorSource::certificate, hresult(0x80082009), 1278, "\xd0\xb4\xc8\xeb\xce\xc4\xbc\xfe\xca\xa7\xb0\xdc", "ExportPKCS12"};
// 密码错误， 导入证书失败
inline constexpr ErrorRow ExportPKCS12_1289{ErrorSource::certificate, hresult(0x8008200a), 1289, "\xc3\xdc\xc2\xeb\xb4\xed\xce\xf3\xa3\xac \xb5\xbc\xc8\xeb\xd6\xa4\xca\xe9\xca\xa7\xb0\xdc", "ExportPKCS12"};
// 导入证书失败
inline constexpr ErrorRow ExportPKCS12_1292{ErrorSource::certificate, hresult(0x8008200b), 1292, "\xb5\xbc\xc8\xeb\xd6\xa4\xca\xe9\xca\xa7\xb0\xdc", "ExportPKCS12"};
// 删除证书失败
inline constexpr ErrorRow ExportPKCS12_1337{ErrorSource::certificate, hresult(0x8008200c), 1337, "\xc9\xbe\xb3\xfd\xd6\xa4\xca\xe9\xca\xa7\xb0\xdc", "ExportPKCS12"};
// 导出密钥失败
inline constexpr ErrorRow Sm2KeyExportStep_1017{ErrorSource::certificate, hresult(0x80083001), 1017, "\xb5\xbc\xb3\xf6\xc3\xdc\xd4\xbf\xca\xa7\xb0\xdc", "Sm2KeyExportStep"};
// 导出密钥失败
inline constexpr ErrorRow Sm2KeyExportStep_1024{ErrorSource::certificate, hresult(0x80083002), 1024, "\xb5\xbc\xb3\xf6\xc3\xdc\xd4\xbf\xca\xa7\xb0\xdc", "Sm2KeyExportStep"};
// 导出密钥失败
inline constexpr ErrorRow Sm2KeyExportStep_1033{ErrorSource::certificate, hresult(0x80083003), 1033, "\xb5\xbc\xb3\xf6\xc3\xdc\xd4\xbf\xca\xa7\xb0\xdc", "Sm2KeyExportStep"};
// 编码X509失败
inline constexpr ErrorRow Sm2KeyExportStep_1076{ErrorSource::certificate, hresult(0x80083004), 1076, "\xb1\xe0\xc2\xebX509\xca\xa7\xb0\xdc", "Sm2KeyExportStep"};
// 写入文件失败
inline constexpr ErrorRow Sm2KeyExportStep_1118{ErrorSource::certificate, hresult(0x80083004), 1118, "\xd0\xb4\xc8\xeb\xce\xc4\xbc\xfe\xca\xa7\xb0\xdc", "Sm2KeyExportStep"};
// 写入文件失败
inline constexpr ErrorRow Sm2KeyExportStep_1124{ErrorSource::certificate, hresult(0x80083005), 1124, "\xd0\xb4\xc8\xeb\xce\xc4\xbc\xfe\xca\xa7\xb0\xdc", "Sm2KeyExportStep"};
// 证书上下文无效
inline constexpr ErrorRow SignMessage_0539{ErrorSource::certificate, hresult(0x80082001), 539, "\xd6\xa4\xca\xe9\xc9\xcf\xcf\xc2\xce\xc4\xce\xde\xd0\xa7", "SignMessage"};
// 用户取消
inline constexpr ErrorRow SignMessage_0568{ErrorSource::certificate, hresult(0x80082002), 568, "\xd3\xc3\xbb\xa7\xc8\xa1\xcf\xfb", "SignMessage"};
// 签名失败
inline constexpr ErrorRow SignMessage_0577{ErrorSource::certificate, hresult(0x80082003), 577, "\xc7\xa9\xc3\xfb\xca\xa7\xb0\xdc", "SignMessage"};
// 证书上下文无效
inline constexpr ErrorRow SignLogonData_1412{ErrorSource::certificate, hresult(0x80082001), 1412, "\xd6\xa4\xca\xe9\xc9\xcf\xcf\xc2\xce\xc4\xce\xde\xd0\xa7", "SignLogonData"};
// 签名失败
inline constexpr ErrorRow SignLogonData_1425{ErrorSource::certificate, hresult(0x80082002), 1425, "\xc7\xa9\xc3\xfb\xca\xa7\xb0\xdc", "SignLogonData"};
// 证书上下文无效
inline constexpr ErrorRow SignFile_1442{ErrorSource::certificate, hresult(0x80082001), 1442, "\xd6\xa4\xca\xe9\xc9\xcf\xcf\xc2\xce\xc4\xce\xde\xd0\xa7", "SignFile"};
// 用户取消
inline constexpr ErrorRow SignFile_1480{ErrorSource::certificate, hresult(0x80082002), 1480, "\xd3\xc3\xbb\xa7\xc8\xa1\xcf\xfb", "SignFile"};
// OS return error
inline constexpr ErrorRow SignFile_1485{ErrorSource::certificate, hresult(0x80082003), 1485, "OS return error", "SignFile"};
// 读取文件失败
inline constexpr ErrorRow SignFile_1495{ErrorSource::certificate, hresult(0x80082004), 1495, "\xb6\xc1\xc8\xa1\xce\xc4\xbc\xfe\xca\xa7\xb0\xdc", "SignFile"};
// 签名失败
inline constexpr ErrorRow SignFile_1502{ErrorSource::certificate, hresult(0x80082005), 1502, "\xc7\xa9\xc3\xfb\xca\xa7\xb0\xdc", "SignFile"};
// 证书上下文无效
inline constexpr ErrorRow SignFileEx_1608{ErrorSource::certificate, hresult(0x80082001), 1608, "\xd6\xa4\xca\xe9\xc9\xcf\xcf\xc2\xce\xc4\xce\xde\xd0\xa7", "SignFileEx"};
// 用户取消
inline constexpr ErrorRow SignFileEx_1647{ErrorSource::certificate, hresult(0x80082002), 1647, "\xd3\xc3\xbb\xa7\xc8\xa1\xcf\xfb", "SignFileEx"};
// OS return error
inline constexpr ErrorRow SignFileEx_1652{ErrorSource::certificate, hresult(0x80082003), 1652, "OS return error", "SignFileEx"};
// 读取文件失败
inline constexpr ErrorRow SignFileEx_1662{ErrorSource::certificate, hresult(0x80082004), 1662, "\xb6\xc1\xc8\xa1\xce\xc4\xbc\xfe\xca\xa7\xb0\xdc", "SignFileEx"};
// 签名失败
inline constexpr ErrorRow SignFileEx_1669{ErrorSource::certificate, hresult(0x80082005), 1669, "\xc7\xa9\xc3\xfb\xca\xa7\xb0\xdc", "SignFileEx"};
// 读取文件失败
inline constexpr ErrorRow SignFileEx_1687{ErrorSource::certificate, hresult(0x80082006), 1687, "\xb6\xc1\xc8\xa1\xce\xc4\xbc\xfe\xca\xa7\xb0\xdc", "SignFileEx"};
// 证书上下文无效
inline constexpr ErrorRow SignMessageEx_2006{ErrorSource::certificate, hresult(0x80082001), 2006, "\xd6\xa4\xca\xe9\xc9\xcf\xcf\xc2\xce\xc4\xce\xde\xd0\xa7", "SignMessageEx"};
// 用户取消
inline constexpr ErrorRow SignMessageEx_2033{ErrorSource::certificate, hresult(0x80082002), 2033, "\xd3\xc3\xbb\xa7\xc8\xa1\xcf\xfb", "SignMessageEx"};
// 签名数据失败
inline constexpr ErrorRow SignMessageEx_2042{ErrorSource::certificate, hresult(0x80082003), 2042, "\xc7\xa9\xc3\xfb\xca\xfd\xbe\xdd\xca\xa7\xb0\xdc", "SignMessageEx"};
// 解码PKCS7失败
inline constexpr ErrorRow DecryptStep_2446{ErrorSource::certificate, hresult(0x80083001), 2446, "\xbd\xe2\xc2\xebPKCS7\xca\xa7\xb0\xdc", "DecryptStep"};
// 解码PKCS7失败
inline constexpr ErrorRow DecryptStep_2450{ErrorSource::certificate, hresult(0x80083002), 2450, "\xbd\xe2\xc2\xebPKCS7\xca\xa7\xb0\xdc", "DecryptStep"};
// 解密失败
inline constexpr ErrorRow DecryptStep_2541{ErrorSource::certificate, hresult(0x80083003), 2541, "\xbd\xe2\xc3\xdc\xca\xa7\xb0\xdc", "DecryptStep"};
// 读取文件失败
inline constexpr ErrorRow DecryptFileEx_2558{ErrorSource::certificate, hresult(0x80082001), 2558, "\xb6\xc1\xc8\xa1\xce\xc4\xbc\xfe\xca\xa7\xb0\xdc", "DecryptFileEx"};
// 写入文件失败
inline constexpr ErrorRow DecryptFileEx_2584{ErrorSource::certificate, hresult(0x80082003), 2584, "\xd0\xb4\xc8\xeb\xce\xc4\xbc\xfe\xca\xa7\xb0\xdc", "DecryptFileEx"};
// 解码数据失败
inline constexpr ErrorRow DecryptMessage_2606{ErrorSource::certificate, hresult(0x80082001), 2606, "\xbd\xe2\xc2\xeb\xca\xfd\xbe\xdd\xca\xa7\xb0\xdc", "DecryptMessage"};
// 证书没有对应的私钥 (the certificate names no key container)
inline constexpr ErrorRow ExportPKCS12_1250{ErrorSource::certificate, hresult(0x8008200d), 1250, "\xd6\xa4\xca\xe9\xc3\xbb\xd3\xd0\xb6\xd4\xd3\xa6\xb5\xc4\xcb\xbd\xd4\xbf", "ExportPKCS12"};
// 删除原私钥失败 (EXPORT_DISABLE: the old exportable key could not be removed)
inline constexpr ErrorRow ExportPKCS12_1300{ErrorSource::certificate, hresult(0x8008200e), 1300, "\xc9\xbe\xb3\xfd\xd4\xad\xcb\xbd\xd4\xbf\xca\xa7\xb0\xdc", "ExportPKCS12"};
// 设置私钥不可导出失败 (EXPORT_DISABLE after the file was written: the key stays exportable)
inline constexpr ErrorRow Sm2KeyExportStep_1040{ErrorSource::certificate, hresult(0x80083006), 1040, "\xc9\xe8\xd6\xc3\xcb\xbd\xd4\xbf\xb2\xbb\xbf\xc9\xb5\xbc\xb3\xf6\xca\xa7\xb0\xdc", "Sm2KeyExportStep"};
// 写入密钥使用记录失败 (writing the key-use record failed): the key-use log
// cannot be written, so the key is not used
inline constexpr ErrorRow KeyLog_3901{ErrorSource::certificate, hresult(0x80082F01), 3901, "\xd0\xb4\xc8\xeb\xc3\xdc\xd4\xbf\xca\xb9\xd3\xc3\xbc\xc7\xc2\xbc\xca\xa7\xb0\xdc", "KeyLog"};
}  // namespace certificate

namespace certificates {
// 读取文件失败
inline constexpr ErrorRow EncryptFileEx_1546{ErrorSource::certificates, hresult(0x80082001), 1546, "\xb6\xc1\xc8\xa1\xce\xc4\xbc\xfe\xca\xa7\xb0\xdc", "EncryptFileEx"};
// 写入文件失败
inline constexpr ErrorRow EncryptFileEx_1590{ErrorSource::certificates, hresult(0x80082002), 1590, "\xd0\xb4\xc8\xeb\xce\xc4\xbc\xfe\xca\xa7\xb0\xdc", "EncryptFileEx"};
// 加密数据失败 (the envelope could not be built: no text is handed back)
inline constexpr ErrorRow EncryptMessage_1520{ErrorSource::certificates, hresult(0x80082001), 1520, "\xbc\xd3\xc3\xdc\xca\xfd\xbe\xdd\xca\xa7\xb0\xdc", "EncryptMessage"};
// 加密文件失败 (the envelope could not be built: no file is written)
inline constexpr ErrorRow EncryptFileEx_1570{ErrorSource::certificates, hresult(0x80082003), 1570, "\xbc\xd3\xc3\xdc\xce\xc4\xbc\xfe\xca\xa7\xb0\xdc", "EncryptFileEx"};
}  // namespace certificates

namespace control {
// 解码数据失败
inline constexpr ErrorRow DecryptMessage_0272{ErrorSource::control, hresult(0x80082001), 272, "\xbd\xe2\xc2\xeb\xca\xfd\xbe\xdd\xca\xa7\xb0\xdc", "DecryptMessage"};
// 参数错误
inline constexpr ErrorRow ImportPKCS12_0439{ErrorSource::control, hresult(0x80082000), 439, "\xb2\xce\xca\xfd\xb4\xed\xce\xf3", "ImportPKCS12"};
// 用户取消
inline constexpr ErrorRow ImportPKCS12_0456{ErrorSource::control, hresult(0x80082001), 456, "\xd3\xc3\xbb\xa7\xc8\xa1\xcf\xfb", "ImportPKCS12"};
// OS return error
inline constexpr ErrorRow ImportPKCS12_0458{ErrorSource::control, hresult(0x80082002), 458, "OS return error", "ImportPKCS12"};
// 用户取消
inline constexpr ErrorRow ImportPKCS12_0469{ErrorSource::control, hresult(0x80082003), 469, "\xd3\xc3\xbb\xa7\xc8\xa1\xcf\xfb", "ImportPKCS12"};
// OS return error
inline constexpr ErrorRow ImportPKCS12_0473{ErrorSource::control, hresult(0x80082004), 473, "OS return error", "ImportPKCS12"};
// 读取文件失败
inline constexpr ErrorRow ImportPKCS12_0504{ErrorSource::control, hresult(0x80082005), 504, "\xb6\xc1\xc8\xa1\xce\xc4\xbc\xfe\xca\xa7\xb0\xdc", "ImportPKCS12"};
// 密码错误， 导入证书失败
inline constexpr ErrorRow ImportPKCS12_0514{ErrorSource::control, hresult(0x80082006), 514, "\xc3\xdc\xc2\xeb\xb4\xed\xce\xf3\xa3\xac \xb5\xbc\xc8\xeb\xd6\xa4\xca\xe9\xca\xa7\xb0\xdc", "ImportPKCS12"};
// 导入证书失败
inline constexpr ErrorRow ImportPKCS12_0516{ErrorSource::control, hresult(0x80082007), 516, "\xb5\xbc\xc8\xeb\xd6\xa4\xca\xe9\xca\xa7\xb0\xdc", "ImportPKCS12"};
// 读取文件失败
inline constexpr ErrorRow DecryptFileEx_0616{ErrorSource::control, hresult(0x80082001), 616, "\xb6\xc1\xc8\xa1\xce\xc4\xbc\xfe\xca\xa7\xb0\xdc", "DecryptFileEx"};
// 写入文件失败
inline constexpr ErrorRow DecryptFileEx_0655{ErrorSource::control, hresult(0x80082003), 655, "\xd0\xb4\xc8\xeb\xce\xc4\xbc\xfe\xca\xa7\xb0\xdc", "DecryptFileEx"};
// 用户取消
inline constexpr ErrorRow GetExportPath_0699{ErrorSource::control, hresult(0x80082001), 699, "\xd3\xc3\xbb\xa7\xc8\xa1\xcf\xfb", "GetExportPath"};
// OS Error
inline constexpr ErrorRow GetExportPath_0701{ErrorSource::control, hresult(0x80082002), 701, "OS Error", "GetExportPath"};
// 解析p7信息失败!
inline constexpr ErrorRow SignerStep_0726{ErrorSource::control, hresult(0x80082001), 726, "\xbd\xe2\xce\xf6p7\xd0\xc5\xcf\xa2\xca\xa7\xb0\xdc!", "SignerStep"};
// 解析p7信息失败!
inline constexpr ErrorRow SignerStep_0735{ErrorSource::control, hresult(0x80082001), 735, "\xbd\xe2\xce\xf6p7\xd0\xc5\xcf\xa2\xca\xa7\xb0\xdc!", "SignerStep"};
// 获取p7内签名信息失败!
inline constexpr ErrorRow SignerStep_0747{ErrorSource::control, hresult(0x80082001), 747, "\xbb\xf1\xc8\xa1p7\xc4\xda\xc7\xa9\xc3\xfb\xd0\xc5\xcf\xa2\xca\xa7\xb0\xdc!", "SignerStep"};
// 获取p7内签名信息失败!
inline constexpr ErrorRow SignerStep_0756{ErrorSource::control, hresult(0x80082001), 756, "\xbb\xf1\xc8\xa1p7\xc4\xda\xc7\xa9\xc3\xfb\xd0\xc5\xcf\xa2\xca\xa7\xb0\xdc!", "SignerStep"};
// 查找证书时发生错误!
inline constexpr ErrorRow SignerStep_0777{ErrorSource::control, hresult(0x80082001), 777, "\xb2\xe9\xd5\xd2\xd6\xa4\xca\xe9\xca\xb1\xb7\xa2\xc9\xfa\xb4\xed\xce\xf3!", "SignerStep"};
// 解析p7信息失败!
inline constexpr ErrorRow VerifyStep_0814{ErrorSource::control, hresult(0x80083001), 814, "\xbd\xe2\xce\xf6p7\xd0\xc5\xcf\xa2\xca\xa7\xb0\xdc!", "VerifyStep"};
// 解析p7信息失败!
inline constexpr ErrorRow VerifyStep_0827{ErrorSource::control, hresult(0x80083002), 827, "\xbd\xe2\xce\xf6p7\xd0\xc5\xcf\xa2\xca\xa7\xb0\xdc!", "VerifyStep"};
// 获取p7内签名信息失败!
inline constexpr ErrorRow VerifyStep_0842{ErrorSource::control, hresult(0x80083003), 842, "\xbb\xf1\xc8\xa1p7\xc4\xda\xc7\xa9\xc3\xfb\xd0\xc5\xcf\xa2\xca\xa7\xb0\xdc!", "VerifyStep"};
// 获取p7内签名信息失败!
inline constexpr ErrorRow VerifyStep_0852{ErrorSource::control, hresult(0x80083004), 852, "\xbb\xf1\xc8\xa1p7\xc4\xda\xc7\xa9\xc3\xfb\xd0\xc5\xcf\xa2\xca\xa7\xb0\xdc!", "VerifyStep"};
// 无法找到签名原文!
inline constexpr ErrorRow VerifyStep_0892{ErrorSource::control, hresult(0x80083005), 892, "\xce\xde\xb7\xa8\xd5\xd2\xb5\xbd\xc7\xa9\xc3\xfb\xd4\xad\xce\xc4!", "VerifyStep"};
// 未找到进行签名的证书!
inline constexpr ErrorRow VerifyStep_0936{ErrorSource::control, hresult(0x80083006), 936, "\xce\xb4\xd5\xd2\xb5\xbd\xbd\xf8\xd0\xd0\xc7\xa9\xc3\xfb\xb5\xc4\xd6\xa4\xca\xe9!", "VerifyStep"};
// 从证书中获取SM2公钥失败!
inline constexpr ErrorRow VerifyStep_0947{ErrorSource::control, hresult(0x80083007), 947, "\xb4\xd3\xd6\xa4\xca\xe9\xd6\xd0\xbb\xf1\xc8\xa1SM2\xb9\xab\xd4\xbf\xca\xa7\xb0\xdc!", "VerifyStep"};
// 验证SM2签名失败!
inline constexpr ErrorRow VerifyStep_0984{ErrorSource::control, hresult(0x80083008), 984, "\xd1\xe9\xd6\xa4SM2\xc7\xa9\xc3\xfb\xca\xa7\xb0\xdc!", "VerifyStep"};
// 验证签名失败!
inline constexpr ErrorRow VerifyStep_1007{ErrorSource::control, hresult(0x80083009), 1007, "\xd1\xe9\xd6\xa4\xc7\xa9\xc3\xfb\xca\xa7\xb0\xdc!", "VerifyStep"};
// 验证签名失败!
inline constexpr ErrorRow VerifyStep_1018{ErrorSource::control, hresult(0x8008300a), 1018, "\xd1\xe9\xd6\xa4\xc7\xa9\xc3\xfb\xca\xa7\xb0\xdc!", "VerifyStep"};
// 解码PKCS7失败
inline constexpr ErrorRow DecryptStep_1050{ErrorSource::control, hresult(0x80083001), 1050, "\xbd\xe2\xc2\xebPKCS7\xca\xa7\xb0\xdc", "DecryptStep"};
// 解码PKCS7失败
inline constexpr ErrorRow DecryptStep_1054{ErrorSource::control, hresult(0x80083002), 1054, "\xbd\xe2\xc2\xebPKCS7\xca\xa7\xb0\xdc", "DecryptStep"};
// 查找秘钥失败
inline constexpr ErrorRow DecryptStep_1119{ErrorSource::control, hresult(0x80083004), 1119, "\xb2\xe9\xd5\xd2\xc3\xd8\xd4\xbf\xca\xa7\xb0\xdc", "DecryptStep"};
// 解密失败 (a recipient's certificate is in the store but nothing decrypted;
// the same row whichever step after the key failed)
inline constexpr ErrorRow DecryptStep_1127{ErrorSource::control, hresult(0x80083005), 1127, "\xbd\xe2\xc3\xdc\xca\xa7\xb0\xdc", "DecryptStep"};
// 读取文件失败
inline constexpr ErrorRow VerifySignFromFile_1212{ErrorSource::control, hresult(0x80082001), 1212, "\xb6\xc1\xc8\xa1\xce\xc4\xbc\xfe\xca\xa7\xb0\xdc", "VerifySignFromFile"};
// 解析p7信息失败
inline constexpr ErrorRow ContentStep_1252{ErrorSource::control, hresult(0x80083001), 1252, "\xbd\xe2\xce\xf6p7\xd0\xc5\xcf\xa2\xca\xa7\xb0\xdc", "ContentStep"};
// 解析p7信息失败
inline constexpr ErrorRow ContentStep_1263{ErrorSource::control, hresult(0x80083002), 1263, "\xbd\xe2\xce\xf6p7\xd0\xc5\xcf\xa2\xca\xa7\xb0\xdc", "ContentStep"};
// 获取p7内签名信息失败!
inline constexpr ErrorRow ContentStep_1276{ErrorSource::control, hresult(0x80083003), 1276, "\xbb\xf1\xc8\xa1p7\xc4\xda\xc7\xa9\xc3\xfb\xd0\xc5\xcf\xa2\xca\xa7\xb0\xdc!", "ContentStep"};
// 获取p7内签名信息失败!
inline constexpr ErrorRow ContentStep_1287{ErrorSource::control, hresult(0x80083004), 1287, "\xbb\xf1\xc8\xa1p7\xc4\xda\xc7\xa9\xc3\xfb\xd0\xc5\xcf\xa2\xca\xa7\xb0\xdc!", "ContentStep"};
// 无法找到签名原文!
inline constexpr ErrorRow ContentStep_1296{ErrorSource::control, hresult(0x80083005), 1296, "\xce\xde\xb7\xa8\xd5\xd2\xb5\xbd\xc7\xa9\xc3\xfb\xd4\xad\xce\xc4!", "ContentStep"};
// 读取文件失败
inline constexpr ErrorRow GetContentFromSignFile_1331{ErrorSource::control, hresult(0x80082001), 1331, "\xb6\xc1\xc8\xa1\xce\xc4\xbc\xfe\xca\xa7\xb0\xdc", "GetContentFromSignFile"};
// 读取文件失败
inline constexpr ErrorRow GetCertsFromSignFile_1419{ErrorSource::control, hresult(0x80082001), 1419, "\xb6\xc1\xc8\xa1\xce\xc4\xbc\xfe\xca\xa7\xb0\xdc", "GetCertsFromSignFile"};
// 从文件读取原文失败
inline constexpr ErrorRow VerifySignatureEx_1532{ErrorSource::control, hresult(0x80082001), 1532, "\xb4\xd3\xce\xc4\xbc\xfe\xb6\xc1\xc8\xa1\xd4\xad\xce\xc4\xca\xa7\xb0\xdc", "VerifySignatureEx"};
// 参数2错误
inline constexpr ErrorRow VerifySignatureEx_1534{ErrorSource::control, hresult(0x80082002), 1534, "\xb2\xce\xca\xfd" "2\xb4\xed\xce\xf3", "VerifySignatureEx"};
// 从文件读取签名失败
inline constexpr ErrorRow VerifySignatureEx_1543{ErrorSource::control, hresult(0x80082003), 1543, "\xb4\xd3\xce\xc4\xbc\xfe\xb6\xc1\xc8\xa1\xc7\xa9\xc3\xfb\xca\xa7\xb0\xdc", "VerifySignatureEx"};
// 从文件读取签名失败
inline constexpr ErrorRow GetContentFromSignEx_1604{ErrorSource::control, hresult(0x80082003), 1604, "\xb4\xd3\xce\xc4\xbc\xfe\xb6\xc1\xc8\xa1\xc7\xa9\xc3\xfb\xca\xa7\xb0\xdc", "GetContentFromSignEx"};
// 写入文件失败
inline constexpr ErrorRow GetContentFromSignEx_1648{ErrorSource::control, hresult(0x80082003), 1648, "\xd0\xb4\xc8\xeb\xce\xc4\xbc\xfe\xca\xa7\xb0\xdc", "GetContentFromSignEx"};
// testmsg
inline constexpr ErrorRow HashData_1706{ErrorSource::control, hresult(0x80082002), 1706, "testmsg", "HashData"};
// 打开证书文件错误
inline constexpr ErrorRow Pkcs12ReadStep_1788{ErrorSource::control, hresult(0x80082011), 1788, "\xb4\xf2\xbf\xaa\xd6\xa4\xca\xe9\xce\xc4\xbc\xfe\xb4\xed\xce\xf3", "Pkcs12ReadStep"};
// 解析P12证书失败
inline constexpr ErrorRow Pkcs12ReadStep_1794{ErrorSource::control, hresult(0x80082012), 1794, "\xbd\xe2\xce\xf6P12\xd6\xa4\xca\xe9\xca\xa7\xb0\xdc", "Pkcs12ReadStep"};
// 解析P12证书失败
inline constexpr ErrorRow Pkcs12ReadStep_1801{ErrorSource::control, hresult(0x80082013), 1801, "\xbd\xe2\xce\xf6P12\xd6\xa4\xca\xe9\xca\xa7\xb0\xdc", "Pkcs12ReadStep"};
// 构造X509失败
inline constexpr ErrorRow Pkcs12ReadStep_1815{ErrorSource::control, hresult(0x80082014), 1815, "\xb9\xb9\xd4\xecX509\xca\xa7\xb0\xdc", "Pkcs12ReadStep"};
// 打开证书文件错误
inline constexpr ErrorRow Sm2KeyPairImportStep_1940{ErrorSource::control, hresult(0x80082011), 1940, "\xb4\xf2\xbf\xaa\xd6\xa4\xca\xe9\xce\xc4\xbc\xfe\xb4\xed\xce\xf3", "Sm2KeyPairImportStep"};
// 解析p12证书失败
inline constexpr ErrorRow Sm2KeyPairImportStep_1946{ErrorSource::control, hresult(0x80082012), 1946, "\xbd\xe2\xce\xf6p12\xd6\xa4\xca\xe9\xca\xa7\xb0\xdc", "Sm2KeyPairImportStep"};
// 解析P12证书失败
inline constexpr ErrorRow Sm2KeyPairImportStep_1956{ErrorSource::control, hresult(0x80082013), 1956, "\xbd\xe2\xce\xf6P12\xd6\xa4\xca\xe9\xca\xa7\xb0\xdc", "Sm2KeyPairImportStep"};
// 安装证书失败 (the user's personal store could not be opened)
inline constexpr ErrorRow Sm2KeyPairImportStep_1961{ErrorSource::control, hresult(0x80082024), 1961, "\xb0\xb2\xd7\xb0\xd6\xa4\xca\xe9\xca\xa7\xb0\xdc", "Sm2KeyPairImportStep"};
// 安装证书失败 (installing the certificate failed)
inline constexpr ErrorRow Sm2KeyPairImportStep_1962{ErrorSource::control, hresult(0x80082015), 1962, "\xb0\xb2\xd7\xb0\xd6\xa4\xca\xe9\xca\xa7\xb0\xdc", "Sm2KeyPairImportStep"};
// 获取私钥失败 (getting the private key failed)
inline constexpr ErrorRow Sm2KeyPairImportStep_1963{ErrorSource::control, hresult(0x80082020), 1963, "\xbb\xf1\xc8\xa1\xcb\xbd\xd4\xbf\xca\xa7\xb0\xdc", "Sm2KeyPairImportStep"};
// 获取私钥失败
inline constexpr ErrorRow Sm2KeyPairImportStep_1964{ErrorSource::control, hresult(0x80082021), 1964, "\xbb\xf1\xc8\xa1\xcb\xbd\xd4\xbf\xca\xa7\xb0\xdc", "Sm2KeyPairImportStep"};
// 获取私钥失败
inline constexpr ErrorRow Sm2KeyPairImportStep_1965{ErrorSource::control, hresult(0x80082022), 1965, "\xbb\xf1\xc8\xa1\xcb\xbd\xd4\xbf\xca\xa7\xb0\xdc", "Sm2KeyPairImportStep"};
// 解析私钥失败 (parsing the private key failed)
inline constexpr ErrorRow Sm2KeyPairImportStep_1966{ErrorSource::control, hresult(0x80082016), 1966, "\xbd\xe2\xce\xf6\xcb\xbd\xd4\xbf\xca\xa7\xb0\xdc", "Sm2KeyPairImportStep"};
// 导入私钥失败 (importing the private key failed)
inline constexpr ErrorRow Sm2KeyPairImportStep_1967{ErrorSource::control, hresult(0x80082017), 1967, "\xb5\xbc\xc8\xeb\xcb\xbd\xd4\xbf\xca\xa7\xb0\xdc", "Sm2KeyPairImportStep"};
// 导入私钥失败
inline constexpr ErrorRow Sm2KeyPairImportStep_1968{ErrorSource::control, hresult(0x80082018), 1968, "\xb5\xbc\xc8\xeb\xcb\xbd\xd4\xbf\xca\xa7\xb0\xdc", "Sm2KeyPairImportStep"};
// 导入私钥失败
inline constexpr ErrorRow Sm2KeyPairImportStep_1969{ErrorSource::control, hresult(0x80082019), 1969, "\xb5\xbc\xc8\xeb\xcb\xbd\xd4\xbf\xca\xa7\xb0\xdc", "Sm2KeyPairImportStep"};
// 解析私钥失败 (the key bag's key does not belong to the certificate)
inline constexpr ErrorRow Sm2KeyPairImportStep_1970{ErrorSource::control, hresult(0x80082016), 1970, "\xbd\xe2\xce\xf6\xcb\xbd\xd4\xbf\xca\xa7\xb0\xdc", "Sm2KeyPairImportStep"};
// 构造私钥失败 (no complete key blob can be built from the key)
inline constexpr ErrorRow Sm2KeyPairImportStep_1971{ErrorSource::control, hresult(0x80082023), 1971, "\xb9\xb9\xd4\xec\xcb\xbd\xd4\xbf\xca\xa7\xb0\xdc", "Sm2KeyPairImportStep"};
// 写入密钥使用记录失败: as certificate::KeyLog_3901, for the control's methods
inline constexpr ErrorRow KeyLog_3902{ErrorSource::control, hresult(0x80082F01), 3902, "\xd0\xb4\xc8\xeb\xc3\xdc\xd4\xbf\xca\xb9\xd3\xc3\xbc\xc7\xc2\xbc\xca\xa7\xb0\xdc", "KeyLog"};
}  // namespace control

}  // namespace errors

// Every row above, in table order.
std::span<const ErrorRow* const> AllErrorRows();
