<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="zh_CN">
<context>
    <name>ApkInstallPage</name>
    <message>
        <source>请先选择要安装的Apk文件</source>
        <translation>Please choose the APK file to install first</translation>
    </message>
    <message>
        <source>打开adb失败</source>
        <translation>Failed to open adb</translation>
    </message>
    <message>
        <source>安装成功</source>
        <translation>Installed successfully</translation>
    </message>
    <message>
        <source>安装失败</source>
        <translation>Installation failed</translation>
    </message>
</context>
<context>
    <name>ClientWindow</name>
    <message>
        <source>WIFI</source>
        <translation>Wi-Fi</translation>
    </message>
    <message>
        <source>其它设置</source>
        <translation>Other Settings</translation>
    </message>
    <message>
        <source>应用安装</source>
        <translation>App Install</translation>
    </message>
    <message>
        <source>系统升级</source>
        <translation>System Update</translation>
    </message>
    <message>
        <source>关于</source>
        <translation>About</translation>
    </message>
    <message>
        <source>%s配置窗口 - 已连接</source>
        <translation>%s Settings - Connected</translation>
    </message>
    <message>
        <source>%s配置窗口 - 未连接</source>
        <translation>%s Settings - Not Connected</translation>
    </message>
</context>
<context>
    <name>DeviceChannel</name>
    <message>
        <source>创建socket失败！</source>
        <translation>Failed to create the socket!</translation>
    </message>
</context>
<context>
    <name>PageTemplates</name>
    <message>
        <source>刷新</source>
        <translation>Refresh</translation>
    </message>
    <message>
        <source>关</source>
        <translation>Off</translation>
    </message>
    <message>
        <source>开</source>
        <translation>On</translation>
    </message>
    <message>
        <source>系统刷新(系统刷新会清除所有数据)</source>
        <translation>System Flash (erases all data)</translation>
    </message>
    <message>
        <source>系统刷新</source>
        <translation>Flash</translation>
    </message>
    <message>
        <source>请打开主机Fastboot模式(先关机,再按Update键+电源键,程序会自动运行)</source>
        <translation>Put the headset into Fastboot mode (switch it off, then hold Update and power; the update starts by itself)</translation>
    </message>
    <message>
        <source>OTA升级(不会影响用户数据)</source>
        <translation>OTA Update (keeps user data)</translation>
    </message>
    <message>
        <source>OTA升级</source>
        <translation>OTA Update</translation>
    </message>
    <message>
        <source>系统信息:</source>
        <translation>System Information:</translation>
    </message>
    <message>
        <source>设备名称:</source>
        <translation>Device name:</translation>
    </message>
    <message>
        <source>设备名称</source>
        <translation>Device name</translation>
    </message>
    <message>
        <source>系统版本:</source>
        <translation>System version:</translation>
    </message>
    <message>
        <source>系统版本</source>
        <translation>System version</translation>
    </message>
    <message>
        <source>SDK版本:</source>
        <translation>SDK version:</translation>
    </message>
    <message>
        <source>SDK版本</source>
        <translation>SDK version</translation>
    </message>
    <message>
        <source>音量范围(0 - 15):</source>
        <translation>Volume (0 - 15):</translation>
    </message>
    <message>
        <source>小-</source>
        <translation>Low</translation>
    </message>
    <message>
        <source>音量</source>
        <translation>Volume</translation>
    </message>
    <message>
        <source>大+</source>
        <translation>High</translation>
    </message>
    <message>
        <source>设置声音</source>
        <translation>Set Volume</translation>
    </message>
    <message>
        <source>系统时间:</source>
        <translation>System Time:</translation>
    </message>
    <message>
        <source>当前设备系统时间:</source>
        <translation>Device time:</translation>
    </message>
    <message>
        <source>同步</source>
        <translation>Sync</translation>
    </message>
    <message>
        <source>系统语言:</source>
        <translation>System Language:</translation>
    </message>
    <message>
        <source>当前系统语言:</source>
        <translation>Current language:</translation>
    </message>
    <message>
        <source>系统语言</source>
        <translation>System language</translation>
    </message>
    <message>
        <source>Apk安装:</source>
        <translation>APK Install:</translation>
    </message>
    <message>
        <source>注意:所安装的apk文件名中不能包含中文或其它特殊字符.</source>
        <translation>Note: the APK file name must not contain Chinese or other special characters.</translation>
    </message>
    <message>
        <source>Apk文件目录:</source>
        <translation>APK file:</translation>
    </message>
    <message>
        <source>Apk文件目录</source>
        <translation>APK file</translation>
    </message>
    <message>
        <source>安装</source>
        <translation>Install</translation>
    </message>
    <message>
        <source>密码</source>
        <translation>Password</translation>
    </message>
    <message>
        <source>请输入密码:</source>
        <translation>Enter the password:</translation>
    </message>
</context>
<context>
    <name>PasswordDialog</name>
    <message>
        <source>密码输入框</source>
        <translation>Password</translation>
    </message>
</context>
<context>
    <name>StatusLine</name>
    <message>
        <source>未检测到头盔：请用USB线连接头盔。</source>
        <translation>No headset found: connect the headset with a USB cable.</translation>
    </message>
    <message>
        <source>adb不存在或无法运行：请安装adb（Debian：apt install adb）。</source>
        <translation>adb is missing or cannot run: install adb (Debian: apt install adb).</translation>
    </message>
    <message>
        <source>当前用户无权打开头盔：请安装udev规则</source>
        <translation>This user may not open the headset: install the udev rule</translation>
    </message>
    <message>
        <source>请戴上头盔并允许USB调试。</source>
        <translation>Put on the headset and allow USB debugging.</translation>
    </message>
    <message>
        <source>adb没有列出头盔：请在头盔的开发者选项中打开USB调试。</source>
        <translation>adb does not list the headset: turn on USB debugging in the headset&apos;s developer options.</translation>
    </message>
    <message>
        <source>头盔的adb连接尚未就绪（离线），正在等待……</source>
        <translation>The headset&apos;s adb connection is offline; waiting for it...</translation>
    </message>
    <message>
        <source>另一个程序运行着其他版本的adb服务：请关闭该程序，或运行 adb kill-server。</source>
        <translation>Another program runs an adb server of another version: close it, or run adb kill-server.</translation>
    </message>
    <message>
        <source>连接了多个头盔：本窗口一次只能使用一个头盔，请拔下其他头盔后点击“重新检测”（多个头盔请使用 lumoctl）。</source>
        <translation>Several headsets are attached: this window works with one headset at a time; unplug the others and press Check again (lumoctl works with several).</translation>
    </message>
    <message>
        <source>端口12580已被其他程序占用：请关闭该程序。</source>
        <translation>Port 12580 is used by another program: close it.</translation>
    </message>
    <message>
        <source>adb无法把端口12580转发到头盔：请重新插拔头盔。</source>
        <translation>adb could not forward port 12580 to the headset: plug the headset out and in again.</translation>
    </message>
    <message>
        <source>头盔的控制服务没有应答：请重启头盔。</source>
        <translation>The headset&apos;s control service does not answer: restart the headset.</translation>
    </message>
    <message>
        <source>头盔已连接，可以使用。</source>
        <translation>The headset is connected and ready.</translation>
    </message>
    <message>
        <source>端口12580已被 %s（pid %d）占用：请关闭该程序。</source>
        <translation>Port 12580 is used by %s (pid %d): close it.</translation>
    </message>
    <message>
        <source>：</source>
        <translation>:</translation>
    </message>
    <message>
        <source>。</source>
        <translation>.</translation>
    </message>
    <message>
        <source>然后运行：</source>
        <translation>then run:</translation>
    </message>
    <message>
        <source>当前用户无权打开头盔：请点击“安装规则”安装udev规则。</source>
        <translation>This user may not open the headset: press Install rule to install the udev rule.</translation>
    </message>
    <message>
        <source>检测到头盔，正在准备……</source>
        <translation>Headset found: preparing it...</translation>
    </message>
    <message>
        <source>正在检测头盔……</source>
        <translation>Checking the headset...</translation>
    </message>
    <message>
        <source>重新检测</source>
        <translation>Check again</translation>
    </message>
    <message>
        <source>安装规则</source>
        <translation>Install rule</translation>
    </message>
    <message>
        <source>udev规则已安装：请重新插拔头盔。</source>
        <translation>The udev rule is installed: plug the headset out and in again.</translation>
    </message>
    <message>
        <source>udev规则没有安装。</source>
        <translation>The udev rule was not installed.</translation>
    </message>
    <message>
        <source>头盔已从 %1 升级到 %2。</source>
        <translation>The headset was updated from %1 to %2.</translation>
    </message>
    <message>
        <source>头盔仍在运行 %1：升级没有生效。</source>
        <translation>The headset still runs %1: the update did not take effect.</translation>
    </message>
    <message>
        <source>无法通过Wi-Fi连接头盔（%1）：头盔可能在休眠或不在同一网络，正在重试……</source>
        <translation>The headset does not answer over Wi-Fi at %1: it may be asleep or on another network. Retrying...</translation>
    </message>
    <message>
        <source>头盔的Wi-Fi adb连接离线（%1）：请戴上头盔唤醒它，正在重试……</source>
        <translation>The headset&apos;s Wi-Fi adb connection at %1 is offline: put on the headset to wake it up. Retrying...</translation>
    </message>
    <message>
        <source>已通过Wi-Fi连接（%1）。</source>
        <translation>Connected over Wi-Fi at %1.</translation>
    </message>
    <message>
        <source>注意：未配对的adb over TCP在头盔开着时允许同一网络中的任何人访问头盔。</source>
        <translation>Note: adb over TCP without pairing lets anyone on the same network reach the headset while it is on.</translation>
    </message>
    <message>
        <source>改用Wi-Fi</source>
        <translation>Use Wi-Fi</translation>
    </message>
    <message>
        <source>改回USB</source>
        <translation>Use USB again</translation>
    </message>
    <message>
        <source>正在把头盔切换到Wi-Fi……</source>
        <translation>Switching the headset to Wi-Fi...</translation>
    </message>
    <message>
        <source>正在把头盔切换回USB……</source>
        <translation>Switching the headset back to USB...</translation>
    </message>
    <message>
        <source>头盔没有连接Wi-Fi：请先在头盔上连接Wi-Fi网络。</source>
        <translation>The headset is not on Wi-Fi: connect it to a Wi-Fi network first.</translation>
    </message>
    <message>
        <source>无法把头盔的adb切换到Wi-Fi。</source>
        <translation>The headset&apos;s adb could not be switched to Wi-Fi.</translation>
    </message>
    <message>
        <source>无法通过Wi-Fi连接头盔：电脑和头盔需要在同一网络中。头盔继续使用USB。</source>
        <translation>The headset cannot be reached over Wi-Fi: the computer and the headset must be on the same network. The headset stays on USB.</translation>
    </message>
</context>
<context>
    <name>SysUpdatePage</name>
    <message>
        <source>系统刷新会清除所有数据,您确认刷新系统?</source>
        <translation>Flashing the system erases all data. Flash the system?</translation>
    </message>
    <message>
        <source>注意</source>
        <translation>Caution</translation>
    </message>
    <message>
        <source>找不到升级程序，升级失败！</source>
        <translation>The updater was not found: the update failed!</translation>
    </message>
</context>
<context>
    <name>VolumePage</name>
    <message>
        <source>设置声音失败</source>
        <translation>Failed to set the volume</translation>
    </message>
    <message>
        <source>当前设备系统时间: </source>
        <translation>Device time: </translation>
    </message>
    <message>
        <source>设置成功</source>
        <translation>Time set</translation>
    </message>
</context>
<context>
    <name>WifiPage</name>
    <message>
        <source>名称</source>
        <translation>Name</translation>
    </message>
    <message>
        <source>是否保存</source>
        <translation>Saved</translation>
    </message>
    <message>
        <source>连接状态</source>
        <translation>Status</translation>
    </message>
    <message>
        <source>加密方式</source>
        <translation>Security</translation>
    </message>
    <message>
        <source>信号强度</source>
        <translation>Signal</translation>
    </message>
    <message>
        <source>忽略当前网络</source>
        <translation>Forget This Network</translation>
    </message>
    <message>
        <source>打开Wifi失败</source>
        <translation>Failed to turn Wi-Fi on</translation>
    </message>
    <message>
        <source>关闭Wifi失败</source>
        <translation>Failed to turn Wi-Fi off</translation>
    </message>
    <message>
        <source>已保存</source>
        <translation>Saved</translation>
    </message>
    <message>
        <source>未保存</source>
        <translation>Not saved</translation>
    </message>
    <message>
        <source>已连接</source>
        <translation>Connected</translation>
    </message>
    <message>
        <source>未连接</source>
        <translation>Available</translation>
    </message>
    <message>
        <source>连接Wifi失败</source>
        <translation>Failed to join the network</translation>
    </message>
    <message>
        <source>忽略当前网络失败</source>
        <translation>Failed to forget the network</translation>
    </message>
    <message>
        <source>优</source>
        <translation>Excellent</translation>
    </message>
    <message>
        <source>良</source>
        <translation>Good</translation>
    </message>
    <message>
        <source>差</source>
        <translation>Poor</translation>
    </message>
</context>
</TS>
