<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="tr" sourcelanguage="en">
<context>
    <name></name>
    <message id="launcher.mainwindow.about">
        <source>About</source>
        <translation>Hakkında</translation>
    </message>
    <message id="launcher.social.twitter">
        <source>Follow us on Twitter</source>
        <translation>Bizi Twitter'da takip edin</translation>
    </message>
    <message id="launcher.social.discord">
        <source>Join us on Discord</source>
        <translation>Discord'da bize katılın</translation>
    </message>
    <message id="launcher.about.title">
        <source>About Korvane Vedudi</source>
        <translation>Korvane Vedudi hakkında</translation>
    </message>
    <message id="launcher.about.text">
        <source>Korvane Vedudi Launcher&lt;br&gt;Keeps your game installed and up to date.&lt;br&gt;&lt;br&gt;Made by Dulmark: &lt;a href=&quot;%1&quot;&gt;%1&lt;/a&gt;&lt;br&gt;Privacy policy: &lt;a href=&quot;%2&quot;&gt;%2&lt;/a&gt;</source>
        <translation>Korvane Vedudi Başlatıcısı&lt;br&gt;Oyununuzu kurulu ve güncel tutar.&lt;br&gt;&lt;br&gt;Geliştirici: Dulmark – &lt;a href=&quot;%1&quot;&gt;%1&lt;/a&gt;&lt;br&gt;Gizlilik politikası: &lt;a href=&quot;%2&quot;&gt;%2&lt;/a&gt;</translation>
    </message>
    <message id="launcher.hints.title">
        <source>News</source>
        <translation>Haberler</translation>
    </message>
    <message id="launcher.status.error">
        <source>Game status unknown. Restart the launcher to try again.</source>
        <translation>Oyunun durumu bilinmiyor. Tekrar denemek için başlatıcıyı yeniden başlatın.</translation>
    </message>
    <message id="launcher.status.click_to_download">
        <source>Click to Download</source>
        <translation>İndirmek için tıklayın</translation>
    </message>
    <message id="launcher.status.update_available">
        <source>Update Available</source>
        <translation>Güncelleme mevcut</translation>
    </message>
    <message id="launcher.status.ready_to_play">
        <source>Ready to Play</source>
        <translation>Oynamaya hazır</translation>
    </message>
    <message id="launcher.action.verify">
        <source>Verify Files</source>
        <translation>Dosyaları doğrula</translation>
    </message>
    <message id="launcher.action.uninstall">
        <source>Uninstall</source>
        <translation>Kaldır</translation>
    </message>
    <message id="launcher.settings.auto_launch">
        <source>Launch When Ready</source>
        <translation>Hazır olunca başlat</translation>
    </message>
    <message id="launcher.progress.scanning">
        <source>Checking</source>
        <translation>Denetleniyor</translation>
    </message>
    <message id="launcher.progress.writing">
        <source>Installing</source>
        <translation>Kuruluyor</translation>
    </message>
    <message id="launcher.progress.verifying">
        <source>Verifying</source>
        <translation>Doğrulanıyor</translation>
    </message>
    <message id="launcher.maintenance.estimated_end">
        <source>Back in %1</source>
        <translation>Tahmini dönüş: %1</translation>
    </message>
    <message id="launcher.uninstall.confirm_text">
        <source>Uninstall %1? Its files will be removed from this computer.</source>
        <translation>%1 kaldırılsın mı? Dosyaları bu bilgisayardan silinecek.</translation>
    </message>
    <message id="launcher.uninstall.yes">
        <source>Uninstall</source>
        <translation>Kaldır</translation>
    </message>
    <message id="launcher.uninstall.no">
        <source>Cancel</source>
        <translation>İptal</translation>
    </message>
    <message id="launcher.error.maintenance_title">
        <source>Servers Unavailable</source>
        <translation>Sunucular kullanılamıyor</translation>
    </message>
    <message id="launcher.error.maintenance_text">
        <source>The servers are under maintenance or cannot be reached. Please try again later.</source>
        <translation>Sunucular bakımda veya sunuculara ulaşılamıyor. Lütfen daha sonra tekrar deneyin.</translation>
    </message>
    <message id="launcher.error.connection_title">
        <source>No Connection</source>
        <translation>Bağlantı yok</translation>
    </message>
    <message id="launcher.error.connection_text">
        <source>The launcher could not reach the game servers. Check your internet connection and start the launcher again.</source>
        <translation>Başlatıcı oyun sunucularına ulaşamadı. İnternet bağlantınızı kontrol edin ve başlatıcıyı yeniden başlatın.</translation>
    </message>
    <message id="launcher.error.download_title">
        <source>Download Failed</source>
        <translation>İndirme başarısız</translation>
    </message>
    <message id="launcher.error.download_text">
        <source>%1 could not be downloaded. Check your internet connection and try again.</source>
        <translation>%1 indirilemedi. İnternet bağlantınızı kontrol edip tekrar deneyin.</translation>
    </message>
    <message id="launcher.error.install_title">
        <source>Installation Failed</source>
        <translation>Kurulum başarısız</translation>
    </message>
    <message id="launcher.error.disk_space_text">
        <source>%1 could not be saved to disk. Free up space on the disk that holds the game folder (delete files you no longer need or empty the trash) and make sure the folder can be written to, then try again.</source>
        <translation>%1 diske kaydedilemedi. Oyun klasörünün bulunduğu diskte yer açın (artık gerekmeyen dosyaları silin veya çöp kutusunu boşaltın) ve klasöre yazılabildiğinden emin olun, ardından tekrar deneyin.</translation>
    </message>
    <message id="launcher.error.verification_text">
        <source>Some files of %1 are damaged or missing. Click the orange update button to repair them.</source>
        <translation>Bazı dosyalar bozuk veya eksik: %1. Onarmak için turuncu güncelleme düğmesine tıklayın.</translation>
    </message>
    <message id="launcher.error.patching_title">
        <source>Nothing to Update</source>
        <translation>Güncellenecek bir şey yok</translation>
    </message>
    <message id="launcher.error.patching_text">
        <source>The game to update was not found. Choose your game in the launcher to install or update it.</source>
        <translation>Güncellenecek oyun bulunamadı. Kurmak veya güncellemek için oyununuzu başlatıcıda seçin.</translation>
    </message>
    <message id="launcher.error.critical_title">
        <source>Launcher Error</source>
        <translation>Başlatıcı hatası</translation>
    </message>
    <message id="launcher.error.disk_access_failed">
        <source>The launcher could not access its files: %1. Make sure the disk has free space and can be written to, then start the launcher again.</source>
        <translation>Başlatıcı dosyalarına erişemedi: %1. Diskte boş alan olduğundan ve diske yazılabildiğinden emin olun, ardından başlatıcıyı yeniden başlatın.</translation>
    </message>
</context>
</TS>
