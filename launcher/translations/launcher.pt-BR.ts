<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="pt_BR" sourcelanguage="en">
<context>
    <name></name>
    <message id="launcher.mainwindow.about">
        <source>About</source>
        <translation>Sobre</translation>
    </message>
    <message id="launcher.social.twitter">
        <source>Follow us on Twitter</source>
        <translation>Siga-nos no Twitter</translation>
    </message>
    <message id="launcher.social.discord">
        <source>Join us on Discord</source>
        <translation>Entre no nosso Discord</translation>
    </message>
    <message id="launcher.about.title">
        <source>About Korvane Vedudi</source>
        <translation>Sobre Korvane Vedudi</translation>
    </message>
    <message id="launcher.about.text">
        <source>Korvane Vedudi Launcher&lt;br&gt;Keeps your game installed and up to date.&lt;br&gt;&lt;br&gt;Made by Dulmark: &lt;a href=&quot;%1&quot;&gt;%1&lt;/a&gt;&lt;br&gt;Privacy policy: &lt;a href=&quot;%2&quot;&gt;%2&lt;/a&gt;</source>
        <translation>Launcher de Korvane Vedudi&lt;br&gt;Mantém seu jogo instalado e atualizado.&lt;br&gt;&lt;br&gt;Criado por Dulmark: &lt;a href=&quot;%1&quot;&gt;%1&lt;/a&gt;&lt;br&gt;Política de privacidade: &lt;a href=&quot;%2&quot;&gt;%2&lt;/a&gt;</translation>
    </message>
    <message id="launcher.hints.title">
        <source>News</source>
        <translation>Novidades</translation>
    </message>
    <message id="launcher.status.error">
        <source>Game status unknown. Restart the launcher to try again.</source>
        <translation>Status do jogo desconhecido. Reinicie o launcher para tentar de novo.</translation>
    </message>
    <message id="launcher.status.click_to_download">
        <source>Click to Download</source>
        <translation>Clique para baixar</translation>
    </message>
    <message id="launcher.status.update_available">
        <source>Update Available</source>
        <translation>Atualização disponível</translation>
    </message>
    <message id="launcher.status.ready_to_play">
        <source>Ready to Play</source>
        <translation>Pronto para jogar</translation>
    </message>
    <message id="launcher.action.verify">
        <source>Verify Files</source>
        <translation>Verificar arquivos</translation>
    </message>
    <message id="launcher.action.uninstall">
        <source>Uninstall</source>
        <translation>Desinstalar</translation>
    </message>
    <message id="launcher.settings.auto_launch">
        <source>Launch When Ready</source>
        <translation>Iniciar quando pronto</translation>
    </message>
    <message id="launcher.progress.scanning">
        <source>Checking</source>
        <translation>Analisando</translation>
    </message>
    <message id="launcher.progress.writing">
        <source>Installing</source>
        <translation>Instalando</translation>
    </message>
    <message id="launcher.progress.verifying">
        <source>Verifying</source>
        <translation>Verificando</translation>
    </message>
    <message id="launcher.maintenance.estimated_end">
        <source>Back in %1</source>
        <translation>Volta em %1</translation>
    </message>
    <message id="launcher.uninstall.confirm_text">
        <source>Uninstall %1? Its files will be removed from this computer.</source>
        <translation>Desinstalar %1? Os arquivos serão removidos deste computador.</translation>
    </message>
    <message id="launcher.uninstall.yes">
        <source>Uninstall</source>
        <translation>Desinstalar</translation>
    </message>
    <message id="launcher.uninstall.no">
        <source>Cancel</source>
        <translation>Cancelar</translation>
    </message>
    <message id="launcher.error.maintenance_title">
        <source>Servers Unavailable</source>
        <translation>Servidores indisponíveis</translation>
    </message>
    <message id="launcher.error.maintenance_text">
        <source>The servers are under maintenance or cannot be reached. Please try again later.</source>
        <translation>Os servidores estão em manutenção ou inacessíveis. Tente novamente mais tarde.</translation>
    </message>
    <message id="launcher.error.connection_title">
        <source>No Connection</source>
        <translation>Sem conexão</translation>
    </message>
    <message id="launcher.error.connection_text">
        <source>The launcher could not reach the game servers. Check your internet connection and start the launcher again.</source>
        <translation>O launcher não conseguiu se conectar aos servidores do jogo. Verifique sua conexão com a internet e abra o launcher de novo.</translation>
    </message>
    <message id="launcher.error.download_title">
        <source>Download Failed</source>
        <translation>Falha no download</translation>
    </message>
    <message id="launcher.error.download_text">
        <source>%1 could not be downloaded. Check your internet connection and try again.</source>
        <translation>Não foi possível baixar %1. Verifique sua conexão com a internet e tente novamente.</translation>
    </message>
    <message id="launcher.error.install_title">
        <source>Installation Failed</source>
        <translation>Falha na instalação</translation>
    </message>
    <message id="launcher.error.disk_space_text">
        <source>%1 could not be saved to disk. Free up space on the disk that holds the game folder (delete files you no longer need or empty the trash) and make sure the folder can be written to, then try again.</source>
        <translation>Não foi possível salvar %1 no disco. Libere espaço no disco onde fica a pasta do jogo (apague arquivos de que você não precisa mais ou esvazie a lixeira) e confira se é possível gravar na pasta; depois, tente novamente.</translation>
    </message>
    <message id="launcher.error.verification_text">
        <source>Some files of %1 are damaged or missing. Click the orange update button to repair them.</source>
        <translation>Alguns arquivos de %1 estão danificados ou faltando. Clique no botão laranja de atualização para repará-los.</translation>
    </message>
    <message id="launcher.error.patching_title">
        <source>Nothing to Update</source>
        <translation>Nada para atualizar</translation>
    </message>
    <message id="launcher.error.patching_text">
        <source>The game to update was not found. Choose your game in the launcher to install or update it.</source>
        <translation>O jogo a ser atualizado não foi encontrado. Escolha seu jogo no launcher para instalá-lo ou atualizá-lo.</translation>
    </message>
    <message id="launcher.error.critical_title">
        <source>Launcher Error</source>
        <translation>Erro do launcher</translation>
    </message>
    <message id="launcher.error.disk_access_failed">
        <source>The launcher could not access its files: %1. Make sure the disk has free space and can be written to, then start the launcher again.</source>
        <translation>O launcher não conseguiu acessar seus arquivos: %1. Confira se o disco tem espaço livre e se é possível gravar nele e, depois, abra o launcher de novo.</translation>
    </message>
</context>
</TS>
